"""The lines sent to the service whose answers someone waits for, and the wait for them: the
refused-lines wait of the controller, watch and shot."""

import threading


class Pending:
    """A line sent to the service and not yet answered."""

    def __init__(self, what, typed=False, where=None, line=None, index=None):
        self.what = what            # what the status says it did
        self.typed = typed          # typed by the user: the service's message names it already
        self.where = where          # "FILE:N" of a scenario line
        self.line = line            # the line, where it may set lasting state (a fault)
        self.index = index          # a scenario line's index (from 0)


class Answers:
    """The lines sent to the service whose answers someone waits for, by line number. Each answer
    is taken off the service's channel once seen, so neither side keeps it; the lines still
    waiting are at most those sent since the service last answered (it answers every line in
    order), and none once it has ended."""

    def __init__(self, session):
        self.session = session
        self.pending = {}
        self.lock = threading.RLock()

    def send(self, line, pending, flush=True):
        """Sends the line; its number. SessionError once the service has ended."""
        with self.lock:
            number = self.session.send(line, flush=flush)
            self.pending[number] = pending
            return number

    def take(self):
        """The lines answered since the last call, in the order sent: (number, Pending, None for
        an ok or the refusal's text, "" when none came). A refusal's text comes on the service's
        other stream a moment after its answer: it is held until it has come, or for
        MESSAGE_WAIT_S. The service answers in order, and only commands: a line before the last
        one answered that has no answer will have none (a blank line, a comment)."""
        done = []
        with self.lock:
            last = self.session.last_answered
            for number in list(self.pending):
                if number > last:
                    break
                answer = self.session.take_answer(number)
                if answer is None:
                    if not self.session.answer_held(number):
                        del self.pending[number]
                    continue
                word, message = answer
                done.append((number, self.pending.pop(number), None if word == "ok" else message))
        return done

    def settle(self, timeout):
        """The refused-lines wait of every tool: waits up to timeout for the answers to all the
        lines (or for the service's end, all it said read); what take() gives meanwhile."""
        done = []
        session = self.session

        def settled():
            done.extend(self.take())
            return not self.pending or (session.service_ended and session.service_errors_read)
        session.wait(settled, timeout)
        done.extend(self.take())
        return done

    def waiting(self, test=lambda p: True):
        with self.lock:
            return any(test(p) for p in self.pending.values())

    def clear(self):
        with self.lock:
            self.pending = {}

    def __len__(self):
        return len(self.pending)
