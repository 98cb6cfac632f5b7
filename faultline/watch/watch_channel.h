#pragma once
// The watched process's side of the channel to its watcher (faultline-watch.exe). Started with
// reporting when the options ask for it: the block, the events and the watcher itself exist
// before any fault. Windows only.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Starts the watcher (watcherPath) for this process and waits, a bounded time, until it watches.
// moduleBase: the module whose options its reports follow. False (error says why) when there is
// none: reports are then made as without it.
struct TWatchedProcessFacts {
  double StartDate = 0;
  bool ConsoleProgram = false;
  uint32_t MainThreadId = 0;
  std::vector<std::string> Parameters;
  bool Debugger = false;  // the watcher attaches as the process's debugger (see the option)
};
bool StartWatcher(const std::string& watcherPath, uint64_t moduleBase, const TWatchedProcessFacts& facts,
                  std::string& error);
// What follows the program's name on the running watcher's command line (empty: none runs).
std::string WatcherCommandTail();
// Lets the watcher go (reporting stops; the process goes on).
void StopWatcher();
bool WatcherRunning();
// The running watcher is attached as this process's debugger (the option WatcherDebugger).
bool WatcherIsDebugger();

// At the start of a report: hands the fault to the watcher, which holds the process's threads
// while it copies what a report from outside needs, and waits until it has (a bounded time, and
// not at all when the watcher is gone). No allocation, no lock: this runs in a process that may
// be wrecked. record and context may be null. Returns the fault's ticket for the calls below; 0
// when the watcher has not taken it (none runs, or another thread's fault is in its hands). A
// fault of the same thread already handed over (at an earlier place that saw it) keeps its ticket.
uint32_t WatcherSignalFault(uint32_t threadId, const EXCEPTION_RECORD* record, const CONTEXT* context, uint64_t address,
                            const std::string& className, const std::string& message);
// The process's report of the fault is made (or none is to be made): true when it is the
// process's to keep; false when the watcher made it (the process then waits for the watcher, which
// ends it). True for ticket 0 and for a fault already claimed or released.
bool WatcherClaimReport(uint32_t ticket);
// The process's report of the fault cannot be made for want of memory: the watcher makes it now,
// without waiting out its time.
void WatcherReleaseReport(uint32_t ticket);
// After a lost claim: waits for the watcher to end the process (bounded), then ends it.
[[noreturn]] void WatcherEndsProcess();
#endif
