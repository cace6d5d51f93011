// net-denied: what Windows' net.exe does for a user who is not an administrator (or not
// elevated): "net session" says access is denied and exits with 2. The desktop package's test
// puts it in place of wine's net.exe, under which everyone is an administrator, to see start.cmd
// refuse to start anything.
#include <cstdio>

int main()
{
    fputs("System error 5 has occurred.\n\nAccess is denied.\n\n", stderr);
    return 2;
}
