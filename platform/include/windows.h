// The handset's <windows.h>: the desktop Win32 headers plus the few Windows CE kernel calls the
// program uses that the desktop does not have. #include_next is a GCC extension that the 2003
// standard's pedantic check refuses; the handset's SDK has a <windows.h> of its own, so only this
// file is the compiler's business: the Windows CE part, in windows_ce.h, is checked as all of the
// program is.
#pragma once
#pragma GCC system_header
#include_next <windows.h>

#include "windows_ce.h"
