#pragma once
// The system stream of a minidump: the machine's processor and system version, as the process's
// own dumps and its watcher's give them. Windows only.
#ifdef _WIN32
#include <windows.h>

#include "faultline/report/minidump_format.h"

// The system's own version query (ntdll's RtlGetVersion), looked up by the caller ahead of any
// report; null: the version fields stay 0.
using TGetVersionEx = LONG(WINAPI*)(OSVERSIONINFOEXW*);
TMinidumpSystem MinidumpSystemFacts(TGetVersionEx getVersion);

// The system's thread query (ntdll's NtQueryInformationThread), looked up ahead like the above.
using TQueryThreadInformation = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
// A thread's block, its stack's base (the highest address) and limit (the lowest committed one),
// the block read through `read` (the memory of the thread's process); zeros for what cannot be
// known.
struct TThreadStackPlace {
  uint64_t Teb = 0, StackBase = 0, StackLimit = 0;
};
TThreadStackPlace ThreadStackPlace(HANDLE thread, TQueryThreadInformation query, const TMemoryRead& read);
#endif
