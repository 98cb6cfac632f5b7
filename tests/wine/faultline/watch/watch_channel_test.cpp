// The channel between a process and its watcher: only the watcher the process started uses it.
// A second faultline-watch.exe started with the very command line of the real one (as any process
// of the same user can read it) is refused, and so is one that names the process with another
// creation time (a later process given the same id). Letting the watcher go ends it. A watcher
// that is the process's debugger passes its exceptions on, and detaches when let go.
#include <windows.h>

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <string>

#include "faultline/watch/watch_block.h"
#include "faultline/watch/watch_channel.h"
#include "rtl/ansi_paths.h"
#include "rtl/process_times.h"

namespace {

std::string WatcherPath() {
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  const std::string path(exe);
  return path.substr(0, PathNameStart(path)) + "faultline-watch.exe";
}

// The real watcher's process: the only faultline-watch.exe that is a child of this one.
DWORD RealWatcherId() {
  const std::string name = "faultline-watch.exe";
  DWORD found = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
    if (e.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiA(e.szExeFile, name.c_str()) == 0) found = e.th32ProcessID;
  CloseHandle(snap);
  return found;
}

// Runs faultline-watch.exe with this tail; its exit code (bounded wait: 259 when it still runs).
DWORD RunWatcher(const std::string& tail, DWORD waitMs = 20000) {
  std::string command = "\"" + WatcherPath() + "\" " + tail;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(WatcherPath().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return 0xFFFFFFFF;
  WaitForSingleObject(pi.hProcess, waitMs);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (code == STILL_ACTIVE) TerminateProcess(pi.hProcess, 3);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(WatchChannel, OnlyTheWatcherTheProcessStartedUsesIt) {
  std::string error;
  TWatchedProcessFacts facts;
  facts.Parameters = {"one", "two"};
  ASSERT_TRUE(StartWatcher(WatcherPath(), reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)), facts, error))
      << error;
  ASSERT_TRUE(WatcherRunning());
  const DWORD real = RealWatcherId();
  ASSERT_NE(real, 0u);

  // The real watcher's command line, as any process of the same user can read it: the handle
  // values lead to this process's channel, which has its watcher.
  const std::string stolen = WatcherCommandTail();
  ASSERT_FALSE(stolen.empty());
  EXPECT_EQ(RunWatcher(stolen), 2u) << "a second watcher took the channel: " << stolen;

  // The same process id with another creation time is another process.
  auto forged = ParseWatchCommandTail(stolen);
  ASSERT_TRUE(forged.has_value());
  forged->CreationTime += 1;
  EXPECT_EQ(RunWatcher(WatchCommandTail(*forged)), 2u);
  // Nor is a command line that is not a watcher's accepted.
  EXPECT_EQ(RunWatcher("--watch 1 2"), 2u);

  // The real watcher still watches; letting it go ends it at once.
  EXPECT_TRUE(WatcherRunning());
  HANDLE watcher = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, real);
  ASSERT_NE(watcher, nullptr);
  StopWatcher();
  EXPECT_EQ(WaitForSingleObject(watcher, 5000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(watcher, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(watcher);
  EXPECT_FALSE(WatcherRunning());
}

// Where the store through null below resumes.
extern "C" char afterStore[] asm("watch_test_after_store");

volatile bool handled = false;
LONG WINAPI SkipTheStore(EXCEPTION_POINTERS* p) {
  if (p->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  handled = true;
#ifdef _WIN64
  p->ContextRecord->Rip = reinterpret_cast<uintptr_t>(afterStore);
#else
  p->ContextRecord->Eip = reinterpret_cast<uintptr_t>(afterStore);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Asked to, the watcher attaches as the process's debugger before the process goes on; every
// exception still reaches the process's own handlers (here a handled access violation, whose
// thread has its stack), and letting the watcher go detaches it.
TEST(WatchChannel, WatcherAsDebuggerPassesExceptionsOnAndDetaches) {
  std::string error;
  TWatchedProcessFacts facts;
  facts.Debugger = true;
  ASSERT_FALSE(IsDebuggerPresent());
  ASSERT_TRUE(StartWatcher(WatcherPath(), reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)), facts, error))
      << error;
  EXPECT_TRUE(WatcherIsDebugger());
  EXPECT_TRUE(IsDebuggerPresent());
  handled = false;
  PVOID handler = AddVectoredExceptionHandler(1, SkipTheStore);
  void* null = nullptr;
  asm volatile("mov %0, (%0)\nwatch_test_after_store:" ::"r"(null) : "memory");
  RemoveVectoredExceptionHandler(handler);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(WatcherRunning()) << "the watcher took a handled fault for one without a stack";
  StopWatcher();
  EXPECT_FALSE(WatcherIsDebugger());
  EXPECT_FALSE(IsDebuggerPresent());
}

TEST(WatchChannel, CommandTailRoundTrip) {
  TWatchArguments a;
  a.ProcessId = 0x1234;
  a.CreationTime = 0x01DD8B504F47AEB4ull;
  a.Block = 0xB8, a.Fault = 0xBC, a.Held = 0xC0, a.Claimed = 0xC4;
  const auto back = ParseWatchCommandTail(WatchCommandTail(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ProcessId, a.ProcessId);
  EXPECT_EQ(back->CreationTime, a.CreationTime);
  EXPECT_EQ(back->Claimed, a.Claimed);
  for (const char* bad : {"", "--watch", "--watch 0 1 2 3 4 5", "--watch 1 2 3 4 5 0", "--watch 1 2 3 4 5 6 7",
                          "--watch 1 2 3 4 5 6x"})
    EXPECT_FALSE(ParseWatchCommandTail(bad).has_value()) << bad;
}

}  // namespace
