#pragma once
// The channel between a process and its watcher (faultline-watch.exe): one shared block and three
// events, none of them named (no other process can open them by a name), handed to the watcher by
// their handle values in the watched process, which it duplicates from there. Portable: the
// layout and the watcher's command line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr uint32_t kWatchBlockMagic = 0x42574C46;  // "FLWB"
inline constexpr uint32_t kWatchBlockVersion = 1;

// Who makes the report of the fault in hand. The process claims it when its report has been made
// (or when it decided that there is none to make); the watcher when the process did not claim it
// in time or ended without claiming it. Whoever comes second does nothing.
enum TWatchOwner : int32_t { kWatchNobody = 0, kWatchProcess = 1, kWatchWatcher = 2 };

// Laid out alike in both builds of the same width (the watcher is always the process's width).
struct TWatchBlock {
  uint32_t Magic;
  uint32_t Version;
  uint32_t ProcessId;
  uint32_t WatcherId;
  volatile int32_t Ready;  // 1 once the watcher waits for faults
  volatile int32_t Owner;  // a TWatchOwner
  uint32_t Sequence;       // counts the faults signalled
  uint32_t ThreadId;       // the faulting thread
  uint64_t ModuleBase;     // the module whose options the report follows (its shared options block)
  uint32_t RecordSize;     // bytes of Record used; 0: the fault has no system record
  uint32_t ContextSize;    // bytes of Context used; 0: the watcher reads the thread's context
  uint64_t ExceptionAddress;
  uint32_t ExceptionCode;
  uint32_t Debugger;  // 1: the process asks its watcher to attach as its debugger; 2: attached
  alignas(16) uint8_t Record[256];
  alignas(16) uint8_t Context[4096];
  // What only the process knows, written when it starts its watcher: when reporting started
  // (a date-time value, local), whether it is a console program, its main thread and its command
  // line's parameters (each ended by a zero byte, cut at the block's room).
  double StartDate;
  uint32_t ConsoleProgram;
  uint32_t MainThreadId;
  char Parameters[4096];
  // The fault's class name and message when the process knew them at the fault (a C++ exception
  // has no system record to make them of); zero-ended, cut at the block's room.
  char ClassName[256];
  char Message[2048];
};

// How long the process waits for the watcher to have held its threads and copied what it needs;
// how long the watcher waits for the process's own report to be made before it makes it.
inline constexpr uint32_t kWatchHoldMs = 5000;
inline constexpr uint32_t kWatchClaimMs = 10000;

// The watcher's command line after its program name: the watched process's id and creation time
// (a later process given the same id is not the watched one), then the handle values, in the
// watched process, of the block and of the fault, held and claimed events.
struct TWatchArguments {
  uint32_t ProcessId = 0;
  uint64_t CreationTime = 0;
  uint64_t Block = 0, Fault = 0, Held = 0, Claimed = 0;
};
std::string WatchCommandTail(const TWatchArguments& a);
// Nothing when the text is not such a tail.
std::optional<TWatchArguments> ParseWatchCommandTail(std::string_view tail);
