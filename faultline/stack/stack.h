#pragma once
// Call stacks of the running process: naming an address (debug information, else exports, else the
// module), scanning the current thread's stack, another thread's from its register context, and a
// stored creation stack; the framework's procedures by symbol id. Windows only.
#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <string>

#include "faultline/stack/cpu_snapshot.h"
#include "faultline/stack/stack_scan.h"
#include "faultline/stack/unwind.h"

// The module, unit, class, procedure and line of address: full debug information (kind 4) when
// the module carries it, else its exports (kinds 2, 3), else only the module (1); kind 0 outside
// every module. Modules found by address are registered in the module list on demand.
TFaultDebugInfo ResolveAddress(uint64_t address, uint32_t threadId, bool running);

// A stack list filled from the process's memory. With scan.Exact and the thread's register
// context (its top frame), the stack is first walked exactly with the modules' unwind data, and the
// scan covers only what lies above the frame where the walk stopped.
std::unique_ptr<TFaultStackList> NewStackList(const TStackScan& scan, const CONTEXT* context = nullptr);
// The calling thread's stack, from the caller of this function on (start address: none); walked
// exactly unless exact is false.
std::unique_ptr<TFaultStackList> CurrentThreadStack(TKindSet kinds = AllKinds, bool exact = true);
// Another thread's stack from its register context (read while it is suspended) and its stack
// top: the instruction pointer first, then its callers (walked exactly unless exact is false),
// then the words above.
std::unique_ptr<TFaultStackList> ThreadContextStack(const CONTEXT& context, uint64_t stackTop, uint32_t threadId,
                                                    TKindSet kinds = AllKinds, bool exact = true);
// Appends the entries of a copied stack whose first byte stood at `origin`: its words come from
// the copy, the code they point at from the process. From `scan` only the start address, the
// kinds, the running flag, the thread and Exact are used; with Exact and the context the copy was
// taken at, the copy is walked exactly first.
void ScanStackCopy(TFaultStackList& list, const void* copy, uint32_t size, uint64_t origin, const TStackScan& scan,
                   const CONTEXT* context = nullptr);
// A stored creation stack (the copy a thread record keeps of its creator's stack), scanned as
// not running.
std::unique_ptr<TFaultStackList> CopiedStack(const void* copy, uint32_t size, uint32_t threadId,
                                             TKindSet kinds = AllKinds);

// The file name of the development environment's executable; a process of that name is the
// environment itself (its stacks keep only named entries). Empty: no process is.
void SetDevelopmentEnvironmentExecutable(std::string fileName);
bool IsDevelopmentEnvironment();

// The absolute address of a framework procedure from the running module's symbol table; null
// when the table has no such id.
void* SymbolAddress(uint8_t symbolId);
// The same, falling back to the procedure exported by moduleName when the table has no such id.
void* SymbolAddress(uint8_t symbolId, const std::string& moduleName, const std::string& procName);
// Finds the procedure as above and hooks it (the hook errors name it "SymbolID = <id>"); returns
// the trampoline, or null when the procedure is not present (nothing is hooked then).
void* HookSymbol(uint8_t symbolId, void* replacement, const std::string& moduleName = {},
                 const std::string& procName = {});

// The registers of a context and the memory the report shows with them: 64 bytes at ESP (128 at
// RSP), from `stack` when given (a copy of a stack that has moved on) else the process's memory,
// and 256 bytes at dumpAddress, each only when readable. The process's memory is `memory` when
// given (another process's), else this process's.
TCpuSnapshot ReadCpuSnapshot(const CONTEXT& context, uint64_t dumpAddress, const TMemoryRead* stack = nullptr,
                             const TMemoryRead* memory = nullptr);

// The registers an exact walk starts from.
TUnwindRegisters ContextRegisters(const CONTEXT& context);

// A reader over a copied stack whose first byte stood at origin.
TMemoryRead CopyReader(const void* copy, uint32_t size, uint64_t origin);

// Turns the context captured inside a function (CaptureOwnContext) into its caller's: unwound by
// one frame with the modules' unwind data, the stack read from a copy whose first byte stood at
// origin. The instruction pointer becomes the caller's call instruction. With returnAddress, the
// frames are unwound until the one that returns there (at most MaxCallerFrames): the state of the
// call that led into the capturing code (the program's call of a function that reports). False
// (context as it may be half-changed: use a copy) when a frame cannot be unwound soundly or no
// frame returns there.
constexpr int MaxCallerFrames = 16;
bool CallerContext(CONTEXT& context, const void* copy, uint32_t size, uint64_t origin, uint64_t returnAddress = 0);
#endif
