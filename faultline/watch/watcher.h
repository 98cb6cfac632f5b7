#pragma once
// The watcher: a process of its own (faultline-watch.exe) that watches one process and makes the
// report of a fault from outside when that process cannot make it itself. Windows only.
//
// When the process hands it a fault, the watcher holds the process's threads and copies what a
// report needs (the faulting thread's call stack, walked and named while the code is there to
// read, the threads, the modules, each thread's stack and registers for the minidump), then lets
// them go. When the process's own report is not made within its time (the process hangs, or
// ends without it), the watcher claims the fault and builds the report from those copies: saved
// in the log the process's options name, with a minidump when they ask for one; a process still
// alive is then ended (exit code 1).
#ifdef _WIN32
#include <cstdint>
#include <string>

#include "faultline/watch/watch_block.h"

// Watches until the process ends (or lets its watcher go). Returns the watcher's exit code: 0,
// or 2 when the arguments do not lead to the process that made the channel (message says why).
int RunWatcher(const TWatchArguments& arguments, std::string& message);
#endif
