"""The phone page's certificate. A phone's browser gives motion only to a secure page, and a page
served from a PC on the local network can have no certificate from a public authority; so each
user gets an authority of their own, made once and kept in $XDG_CONFIG_HOME/vantrelix (by default
~/.config/vantrelix), its key readable by the user alone, and the page's certificate is signed by
it for the addresses the PC has. A phone that trusts the authority once (an iPhone must, for its
WebSocket) keeps trusting the page when the PC's address changes and a new page certificate is
made; a phone that has only accepted the warning is asked again then.

    paths = ensure(addresses, folder=None)   # -> Certificate; LiveError when it cannot be made
    paths.cert, paths.key                    # the page's certificate chain (PEM) and key
    paths.authority_der                      # the authority, as a phone installs it
    paths.fingerprint                        # SHA-256 of the page's certificate, AB:CD:...
    paths.authority_fingerprint
"""

import datetime
import fcntl
import ipaddress
import os

from .errors import LiveError

AUTHORITY = "phone-page-authority.pem"
AUTHORITY_KEY = "phone-page-authority.key"
PAGE = "phone-page.pem"
PAGE_KEY = "phone-page.key"
LOCK = "phone-page.lock"
AUTHORITY_DAYS = 3650
# Apple refuses server certificates that last longer than 398 days from public authorities; a
# shorter life costs nothing here, the page's certificate is made again by itself.
PAGE_DAYS = 397
RENEW_DAYS = 30
KEPT_ADDRESSES = 8


def folder():
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "vantrelix")


class Certificate:
    def __init__(self, cert, key, authority_der, fingerprint, authority_fingerprint, names):
        self.cert = cert
        self.key = key
        self.authority_der = authority_der
        self.fingerprint = fingerprint
        self.authority_fingerprint = authority_fingerprint
        self.names = names          # the addresses and names the page's certificate is for


def colons(digest):
    return ":".join("%02X" % b for b in digest)


def _write_private(path, data):
    tmp = path + ".new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, data)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def _write(path, data):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _names(addresses):
    names = ["localhost"]
    ips = ["127.0.0.1"]
    for a in addresses:
        a = a.strip("[]")
        try:
            ipaddress.ip_address(a)
            if a not in ips:
                ips.append(a)
        except ValueError:
            if a and a not in names:
                names.append(a)
    return names, ips


def ensure(addresses, where=None):
    """The page's certificate for these addresses (and 127.0.0.1), made or made again when one is
    missing from it or it nears its end; the authority made only the first time."""
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
    except ImportError:
        raise LiveError("the phone page needs python3-cryptography (./vantrelix setup installs it)")
    where = where or folder()
    try:
        os.makedirs(where, mode=0o700, exist_ok=True)
        lock = open(os.path.join(where, LOCK), "a")
    except OSError as e:
        raise LiveError("cannot keep the phone page's certificate in %s: %s" % (where, e.strerror))
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        paths = {n: os.path.join(where, n) for n in (AUTHORITY, AUTHORITY_KEY, PAGE, PAGE_KEY)}
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        dns, ips = _names(addresses)

        def load(cert_name, key_name):
            try:
                with open(paths[cert_name], "rb") as f:
                    cert = x509.load_pem_x509_certificate(f.read())
                with open(paths[key_name], "rb") as f:
                    key = serialization.load_pem_private_key(f.read(), None)
                if os.stat(paths[key_name]).st_mode & 0o077:
                    os.chmod(paths[key_name], 0o600)
                return cert, key
            except (OSError, ValueError, TypeError):
                return None, None

        try:
            authority, authority_key = load(AUTHORITY, AUTHORITY_KEY)
            if authority is None or authority.not_valid_after < now + datetime.timedelta(days=RENEW_DAYS):
                authority_key = ec.generate_private_key(ec.SECP256R1())
                subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vantrelix phone page (this PC)")])
                authority = (x509.CertificateBuilder()
                             .subject_name(subject).issuer_name(subject)
                             .public_key(authority_key.public_key())
                             .serial_number(x509.random_serial_number())
                             .not_valid_before(now - datetime.timedelta(days=1))
                             .not_valid_after(now + datetime.timedelta(days=AUTHORITY_DAYS))
                             .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                             .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                            critical=True)
                             .add_extension(x509.SubjectKeyIdentifier.from_public_key(authority_key.public_key()),
                                            critical=False)
                             .sign(authority_key, hashes.SHA256()))
                _write_private(paths[AUTHORITY_KEY], authority_key.private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
                _write(paths[AUTHORITY], authority.public_bytes(serialization.Encoding.PEM))
                try:
                    os.remove(paths[PAGE])
                except OSError:
                    pass
            page, page_key = load(PAGE, PAGE_KEY)
            fresh = page is not None and page.issuer == authority.subject and \
                page.not_valid_after >= now + datetime.timedelta(days=RENEW_DAYS)
            if fresh:
                try:
                    san = page.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
                    have = set(str(a) for a in san.get_values_for_type(x509.IPAddress)) | \
                        set(san.get_values_for_type(x509.DNSName))
                    fresh = set(ips) | set(dns) <= have
                except x509.ExtensionNotFound:
                    fresh = False
            if not fresh:
                if page is not None:
                    # The addresses it had stay (a laptop between two networks is not warned
                    # again at each), the newest first, a few at most.
                    try:
                        san = page.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
                        for a in san.get_values_for_type(x509.IPAddress):
                            if str(a) not in ips and len(ips) < KEPT_ADDRESSES:
                                ips.append(str(a))
                    except x509.ExtensionNotFound:
                        pass
                page_key = ec.generate_private_key(ec.SECP256R1())
                alt = [x509.DNSName(n) for n in dns] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ips]
                page = (x509.CertificateBuilder()
                        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ips[min(1, len(ips) - 1)])]))
                        .issuer_name(authority.subject)
                        .public_key(page_key.public_key())
                        .serial_number(x509.random_serial_number())
                        .not_valid_before(now - datetime.timedelta(days=1))
                        .not_valid_after(now + datetime.timedelta(days=PAGE_DAYS))
                        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                        .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False),
                                       critical=True)
                        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                        .add_extension(x509.SubjectAlternativeName(alt), critical=False)
                        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(authority_key.public_key()),
                                       critical=False)
                        .sign(authority_key, hashes.SHA256()))
                _write_private(paths[PAGE_KEY], page_key.private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
                # The chain: the page's certificate, then the authority's, as a browser wants them.
                _write(paths[PAGE], page.public_bytes(serialization.Encoding.PEM) +
                       authority.public_bytes(serialization.Encoding.PEM))
        except OSError as e:
            raise LiveError("cannot keep the phone page's certificate in %s: %s" % (where, e.strerror))
        san = page.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        names = [str(a) for a in san.get_values_for_type(x509.IPAddress)] + list(san.get_values_for_type(x509.DNSName))
        return Certificate(paths[PAGE], paths[PAGE_KEY], authority.public_bytes(serialization.Encoding.DER),
                           colons(page.fingerprint(hashes.SHA256())), colons(authority.fingerprint(hashes.SHA256())),
                           names)


def spki_sha256_base64(cert_path):
    """The base64 SHA-256 of the first certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it (a test's browser trusts this page alone)."""
    import base64
    import hashlib
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(spki).digest()).decode("ascii")
