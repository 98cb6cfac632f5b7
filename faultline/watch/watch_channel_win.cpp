#include "faultline/watch/watch_channel.h"

#include <atomic>
#include <cstring>

#include "faultline/watch/watch_block.h"
#include "rtl/process_times.h"

namespace {

// Made when reporting starts; read by the report without any lock (a report never runs while
// reporting starts or stops).
struct TChannel {
  HANDLE Mapping = nullptr;
  TWatchBlock* Block = nullptr;
  HANDLE Fault = nullptr, Held = nullptr, Claimed = nullptr;
  HANDLE Watcher = nullptr;  // the watcher's process
  std::string Tail;          // its command line after the program's name
};
TChannel channel;
// The ticket of the fault in the watcher's hands that the process has not answered for yet; 0
// when none is. Taken by one thread at a time: the block holds one fault.
std::atomic<uint32_t> inHand{0};
std::atomic<uint32_t> lastTicket{0};

void CloseChannel() {
  if (channel.Block) UnmapViewOfFile(channel.Block);
  for (HANDLE h : {channel.Mapping, channel.Fault, channel.Held, channel.Claimed, channel.Watcher})
    if (h) CloseHandle(h);
  channel = TChannel();
}

// Into a fixed buffer, zero-ended, cut where the room ends; no allocation.
void CopyCut(char* to, size_t room, const std::string& text) {
  const size_t n = text.size() < room - 1 ? text.size() : room - 1;
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

bool WatcherAlive() { return channel.Watcher && WaitForSingleObject(channel.Watcher, 0) == WAIT_TIMEOUT; }

}  // namespace

bool StartWatcher(const std::string& watcherPath, uint64_t moduleBase, const TWatchedProcessFacts& facts,
                  std::string& error) {
  StopWatcher();
  // Unnamed objects: no other process can open them by a name; the watcher duplicates them from
  // this process by the handle values on its command line.
  channel.Mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TWatchBlock), nullptr);
  if (channel.Mapping)
    channel.Block = static_cast<TWatchBlock*>(MapViewOfFile(channel.Mapping, FILE_MAP_WRITE, 0, 0, sizeof(TWatchBlock)));
  channel.Fault = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  channel.Held = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  channel.Claimed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!channel.Block || !channel.Fault || !channel.Held || !channel.Claimed) {
    error = "The watcher's channel could not be made (error " + std::to_string(GetLastError()) + ").";
    CloseChannel();
    return false;
  }
  std::memset(channel.Block, 0, sizeof(TWatchBlock));
  channel.Block->Magic = kWatchBlockMagic;
  channel.Block->Version = kWatchBlockVersion;
  channel.Block->ProcessId = GetCurrentProcessId();
  channel.Block->ModuleBase = moduleBase;
  channel.Block->StartDate = facts.StartDate;
  channel.Block->ConsoleProgram = facts.ConsoleProgram ? 1 : 0;
  channel.Block->MainThreadId = facts.MainThreadId;
  channel.Block->Debugger = facts.Debugger ? 1 : 0;
  size_t at = 0;
  for (const std::string& p : facts.Parameters) {
    if (at + p.size() + 1 > sizeof channel.Block->Parameters) break;
    std::memcpy(channel.Block->Parameters + at, p.c_str(), p.size() + 1);
    at += p.size() + 1;
  }
  TWatchArguments a;
  a.ProcessId = GetCurrentProcessId();
  a.CreationTime = ProcessCreationTime(GetCurrentProcess());
  a.Block = reinterpret_cast<uintptr_t>(channel.Mapping);
  a.Fault = reinterpret_cast<uintptr_t>(channel.Fault);
  a.Held = reinterpret_cast<uintptr_t>(channel.Held);
  a.Claimed = reinterpret_cast<uintptr_t>(channel.Claimed);
  channel.Tail = WatchCommandTail(a);
  std::string command = "\"" + watcherPath + "\" " + channel.Tail;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Nothing is inherited; no console of its own (a console program's window stays its own).
  if (!CreateProcessA(watcherPath.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    error = "The watcher \"" + watcherPath + "\" could not be started (error " + std::to_string(GetLastError()) + ").";
    CloseChannel();
    return false;
  }
  CloseHandle(pi.hThread);
  channel.Watcher = pi.hProcess;
  // The watcher says it is ready by the held event.
  HANDLE both[2] = {channel.Held, channel.Watcher};
  const DWORD r = WaitForMultipleObjects(2, both, FALSE, 10000);
  if (r != WAIT_OBJECT_0 || channel.Block->Ready != 1 || channel.Block->WatcherId != pi.dwProcessId) {
    DWORD code = 0;
    GetExitCodeProcess(channel.Watcher, &code);
    error = r == WAIT_TIMEOUT                        ? "The watcher did not answer within 10 s."
            : r == WAIT_OBJECT_0 && code == STILL_ACTIVE ? "Another process took the watcher's channel."
                                                         : "The watcher ended at its start (exit code " +
                                                               std::to_string(code) + ").";
    TerminateProcess(channel.Watcher, 1);
    CloseChannel();
    return false;
  }
  return true;
}

void StopWatcher() {
  if (!channel.Block) return;
  channel.Block->Ready = 0;
  SetEvent(channel.Fault);  // a fault event while not ready: the watcher ends
  if (channel.Watcher) WaitForSingleObject(channel.Watcher, 2000);
  CloseChannel();
}

std::string WatcherCommandTail() { return channel.Block ? channel.Tail : std::string(); }

bool WatcherRunning() { return channel.Block && channel.Block->Ready == 1 && WatcherAlive(); }

bool WatcherIsDebugger() { return WatcherRunning() && channel.Block->Debugger == 2; }

uint32_t WatcherSignalFault(uint32_t threadId, const EXCEPTION_RECORD* record, const CONTEXT* context,
                            uint64_t address, const std::string& className, const std::string& message) {
  TWatchBlock* b = channel.Block;
  if (!b || b->Ready != 1 || !WatcherAlive()) return 0;
  // The busy mark: the first to set it writes the block.
  uint32_t expected = 0;
  if (!inHand.compare_exchange_strong(expected, UINT32_MAX)) {
    // Handed over already by an earlier place that saw this thread's fault: its ticket.
    return expected != UINT32_MAX && b->ThreadId == threadId ? expected : 0;
  }
  b->ThreadId = threadId;
  b->ExceptionAddress = address;
  b->ExceptionCode = record ? record->ExceptionCode : 0;
  CopyCut(b->ClassName, sizeof b->ClassName, className);
  CopyCut(b->Message, sizeof b->Message, message);
  b->RecordSize = record ? static_cast<uint32_t>(sizeof(EXCEPTION_RECORD)) : 0;
  if (record) std::memcpy(b->Record, record, sizeof(EXCEPTION_RECORD));
  static_assert(sizeof(EXCEPTION_RECORD) <= sizeof(b->Record) && sizeof(CONTEXT) <= sizeof(b->Context));
  b->ContextSize = context ? static_cast<uint32_t>(sizeof(CONTEXT)) : 0;
  if (context) std::memcpy(b->Context, context, sizeof(CONTEXT));
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&b->Owner), kWatchNobody);
  uint32_t ticket = ++lastTicket;
  if (ticket == UINT32_MAX || ticket == 0) ticket = lastTicket = 1;
  b->Sequence = ticket;
  ResetEvent(channel.Held);
  SetEvent(channel.Fault);
  HANDLE both[2] = {channel.Held, channel.Watcher};
  if (WaitForMultipleObjects(2, both, FALSE, kWatchHoldMs) != WAIT_OBJECT_0) {
    // The watcher did not take it in time (or is gone): the report is this process's alone.
    InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&b->Owner), kWatchProcess, kWatchNobody);
    inHand = 0;
    return 0;
  }
  inHand = ticket;
  return ticket;
}

bool WatcherClaimReport(uint32_t ticket) {
  uint32_t expected = ticket;
  if (ticket == 0 || !inHand.compare_exchange_strong(expected, 0)) return true;
  const LONG before = InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&channel.Block->Owner),
                                                 kWatchProcess, kWatchNobody);
  SetEvent(channel.Claimed);
  return before != kWatchWatcher;
}

void WatcherReleaseReport(uint32_t ticket) {
  uint32_t expected = ticket;
  if (ticket == 0 || !inHand.compare_exchange_strong(expected, 0)) return;
  SetEvent(channel.Claimed);
}

void WatcherEndsProcess() {
  if (channel.Watcher) WaitForSingleObject(channel.Watcher, 60000);
  TerminateProcess(GetCurrentProcess(), 1);
  for (;;) Sleep(INFINITE);
}
