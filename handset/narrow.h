// Wide text as UTF-8: for messages, for names handed to the C library and for what Linux reads,
// such as a wine process's command line. One definition for the service, its tests, the test
// driver and the bench.
#pragma once

#include <windows.h>

#include <string>

namespace handset {

inline std::string Narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

}  // namespace handset
