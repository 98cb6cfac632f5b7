// Watcher benchmark: from a fault to its report saved in the log, measured from outside the
// faulting program (the program marks the moment before its fault with the performance counter,
// one clock for every process; this program watches for the log). Five runs of each, the best:
//   in-process        null-write, no watcher: the report made by the process (the peer)
//   with a watcher    null-write, the watcher on: the same report, after the watcher's hold
//   by the watcher    heap-smash: the process's own report faults in the wrecked heap, the
//                     process ends, and the watcher makes the report from what it copied
//   as the debugger   stack-smash (32-bit): no handler of the process can run; the watcher,
//                     attached as its debugger, hears of the fault first and reports at once
// Every report writes a minidump (mode 1), so that they all make the same files.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

double Seconds(LONGLONG ticks) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(ticks) / static_cast<double>(f.QuadPart);
}

std::string folder;

void Copy(const char* name) {
  CopyFileA((std::string(FAULTLAB_DIR) + "/" + name).c_str(), (folder + name).c_str(), FALSE);
}

void RemoveOutputs() {
  for (const char* pattern : {"*.flf", "*.dmp", "mark.bin"}) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) continue;
    do DeleteFileA((folder + found.cFileName).c_str());
    while (FindNextFileA(h, &found));
    FindClose(h);
  }
}

// Seconds from the program's mark to its log on disk; negative when none came within 20 s (the
// program is then ended).
// watcher: FAULTLAB_WATCHER's value (0 none, 1 the watcher, 2 the watcher as the debugger).
double OneRun(const char* scenario, const char* watcher) {
  RemoveOutputs();
  const std::string log = folder + "faultlab-console.flf", mark = folder + "mark.bin";
  SetEnvironmentVariableA("FAULTLAB_MARK", mark.c_str());
  SetEnvironmentVariableA("FAULTLAB_MINIDUMP", "1");
  SetEnvironmentVariableA("FAULTLAB_WATCHER", watcher);
  std::string command = "\"" + folder + "faultlab-console.exe\" " + scenario;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, folder.c_str(), &si,
                      &pi))
    return -1;
  LARGE_INTEGER seen{};
  for (int i = 0; i < 20000; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(log.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > 0) {
      QueryPerformanceCounter(&seen);
      break;
    }
    Sleep(1);
  }
  if (WaitForSingleObject(pi.hProcess, seen.QuadPart ? 20000 : 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  LARGE_INTEGER marked{};
  HANDLE file = CreateFileA(mark.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD got = 0;
  const bool ok = file != INVALID_HANDLE_VALUE && ReadFile(file, &marked, sizeof marked, &got, nullptr) &&
                  got == sizeof marked;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!ok || seen.QuadPart == 0) return -1;
  return Seconds(seen.QuadPart - marked.QuadPart);
}

// The best of five; negative when the first run gave no report (the rest would not either).
double Best(const char* scenario, const char* watcher) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double s = OneRun(scenario, watcher);
    if (s < 0 && i == 0) return -1;
    if (s >= 0) best = std::min(best, s);
  }
  return best;
}

void Row(const char* what, double seconds, double peer) {
  if (seconds < 0) std::printf("  %-42s no report\n", what);
  else if (peer <= 0 || seconds == peer) std::printf("  %-42s %8.2f ms\n", what, seconds * 1e3);
  else std::printf("  %-42s %8.2f ms, ratio %.2f\n", what, seconds * 1e3, seconds / peer);
}

}  // namespace

int main() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  folder = std::string(temp) + "faultline-watch-bench\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  const char* const programs[] = {"faultlab-console.exe", "faultline-watch.exe", "faultlab-dll.dll"};
  for (const char* name : programs) Copy(name);
  const double inProcess = Best("null-write", "0");
  const double withWatcher = Best("null-write", "1");
  const double byWatcher = Best("heap-smash", "1");
  const double asDebugger = Best("stack-smash", "2");
  // Nothing of the benchmark stays behind (the last watcher may still be ending: a bounded wait).
  RemoveOutputs();
  for (int tries = 0; tries < 50 && !RemoveDirectoryA(folder.c_str()); ++tries) {
    for (const char* name : programs) DeleteFileA((folder + name).c_str());
    Sleep(100);
  }
  std::printf("fault to report saved (minidump mode 1), measured from outside, best of 5 (goal for the\n"
              "watcher's report: at most 2 times the process's own):\n");
  Row("in-process, no watcher (peer):", inProcess, inProcess);
  Row("in-process, watcher on (its hold):", withWatcher, inProcess);
  Row("made by the watcher (heap-smash):", byWatcher, inProcess);
  Row("by the watcher as debugger (stack-smash):", asDebugger, inProcess);
  return 0;
}
