#pragma once
// The class name and message a report gives an operating-system exception, from its code and
// record (the process's own reports and its watcher's). Windows only.
#ifdef _WIN32
#include <windows.h>

#include <string>

std::string OsExceptionClassName(DWORD code);
std::string OsExceptionMessage(const EXCEPTION_RECORD& record);
#endif
