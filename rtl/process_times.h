#pragma once
// A process's creation time, which tells it apart from a later process given the same id (a claim
// on a kept copy, a watcher's channel). Windows only.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>

// In 100-ns units since 1601 (UTC); 0 when the process cannot be asked.
inline uint64_t ProcessCreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
#endif
