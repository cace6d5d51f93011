// desktop-keeper: one program on its prefix's desktop for as long as the suite runs.
//
// Wine ends a desktop about a second after the last program on it has gone, and the next program
// that needs one starts a new one (two, when two of its threads ask at once). The suite's short
// programs would each meet a desktop being made or being ended; a box shown by the first of them
// was lost about once in a thousand runs so, and never in thousands with a desktop kept up.
// ./vantrelix test starts one of these in each test prefix before the tests and ends it with the
// prefix's server after them.
#include <windows.h>

#include <cstdio>

int main()
{
    // Wine returns the desktop once its explorer is idle: from here on it is up.
    if (GetDesktopWindow() == NULL) {
        fputs("desktop-keeper: no desktop\n", stderr);
        return 1;
    }
    puts("desktop up");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
