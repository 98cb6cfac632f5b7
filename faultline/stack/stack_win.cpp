/*
 * Windows side of the stack scan. It builds call-stack lists for the current thread, for a stopped
 * thread's context, or for a copied stack. When the scan asks for exactness, Walk first unwinds
 * with each image's tables, fills scan.Frames and moves StackPointer to where the walk stopped.
 * ScanStack then covers the rest and names each entry through ResolveAddress. Unwind tables are
 * cached process-wide by image base, and TWalkModules remembers the images met during one walk.
 * The remaining functions recover a caller's context from a copied stack, find symbols to hook,
 * and snapshot registers with some stack and memory bytes.
 */
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "faultline/hooks/hooks.h"
#include "faultline/lists/memory_reader.h"
#include "faultline/lists/modules_list.h"
#include "faultline/lists/threads_list.h"
#include "faultline/options/container.h"
#include "faultline/options/module_options.h"
#include "faultline/stack/export_names.h"
#include "faultline/stack/stack.h"
#include "faultline/stack/stack_walk.h"
#include "rtl/cpu_context.h"

namespace {

// A function-local static, so the name exists before any setter or reader runs; while it is empty,
// IsDevelopmentEnvironment answers false.
std::string& DevelopmentEnvironmentName() {
  static std::string name;
  return name;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A fresh process reader for each read; handed to each debug index as its code reader.
bool ReadCode(uint64_t address, void* buffer, size_t size) {
  TProcessMemoryReader reader;
  return reader.Read(address, buffer, size);
}

// The module's index, built on first use (under the module list's lock).
const TDebugIndex* IndexOf(TFaultModuleInfo& module) {
  // A module without debug info gets no index, and ResolveAddress then names with a null index.
  // The index is built once and shared by every later lookup. The lock is the caller's:
  // ResolveAddress holds the module list's lock around this call.
  if (!module.DebugInfo) return nullptr;
  if (!module.DebugIndex) {
    TDebugModule m;
    m.Stream = *module.DebugInfo;
    m.Version = module.ContainerVersion;
    m.Handle = module.Handle;
    m.PasswordAccepted = module.PasswordAccepted;
    m.Password = module.DebugPassword;
    m.ReadCode = ReadCode;
    module.DebugIndex = std::make_shared<const TDebugIndex>(m);
  }
  return module.DebugIndex.get();
}

// The unwind tables of the images walked through, kept from walk to walk: an image's
// call-frame index is built once (a pass over its .eh_frame). An entry is used again only while
// the image at its base is the same (its time stamp and size); a library loaded anew at the same
// place gets new tables.
class TUnwindTableCache {
 public:
  static TUnwindTableCache& Instance() {
    static TUnwindTableCache cache;
    return cache;
  }
  // The identity is read before the lock is taken. entries_[base] creates an empty entry on first
  // sight. If ReadUnwindModule fails, the entry keeps a null Module, so the next call for that
  // base tries again instead of caching the failure.
  std::shared_ptr<const TUnwindModule> Tables(uint64_t base, const TMemoryRead& code) {
    uint32_t identity[2];
    if (!ImageIdentity(base, code, identity)) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    TEntry& e = entries_[base];
    if (!e.Module || std::memcmp(e.Identity, identity, sizeof identity) != 0) {
      auto module = std::make_shared<TUnwindModule>();
      if (!ReadUnwindModule(base, code, *module)) return nullptr;
      e.Module = std::move(module);
      std::memcpy(e.Identity, identity, sizeof identity);
    }
    return e.Module;
  }

 private:
  // The file header's time stamp and the optional header's image size.
  static bool ImageIdentity(uint64_t base, const TMemoryRead& code, uint32_t identity[2]) {
    // Offset 60 holds the PE header's offset. At header + 8 is the file header's time stamp, and
    // at header + 24 + 56 is the optional header's image size. The bound on header keeps both
    // reads near the image base.
    uint32_t header = 0;
    return code(base + 60, &header, 4) && header < 0x10000000 && code(base + header + 8, &identity[0], 4) &&
           code(base + header + 24 + 56, &identity[1], 4);
  }
  struct TEntry {
    uint32_t Identity[2] = {};
    std::shared_ptr<const TUnwindModule> Module;
  };
  std::mutex lock_;
  std::map<uint64_t, TEntry> entries_;
};

// The images of one walk: each found once by the memory map, its tables from the cache.
class TWalkModules {
 public:
  explicit TWalkModules(const TMemoryRead& code) : code_(code) {}
  // A linear search over the images already met in this walk. A miss falls through to
  // VirtualQuery. Only committed image memory counts, and its allocation base is taken as the
  // image's base. Misses are not remembered, so each address outside every image queries again.
  const TUnwindModule* Find(uint64_t address) {
    for (const TSeen& s : seen_)
      if (address >= s.Start && address < s.End) return s.Module.get();
    MEMORY_BASIC_INFORMATION m{};
    if (address > UINTPTR_MAX || !VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &m, sizeof m) ||
        m.State != MEM_COMMIT || m.Type != MEM_IMAGE || !m.AllocationBase)
      return nullptr;
    const uint64_t base = reinterpret_cast<uintptr_t>(m.AllocationBase);
    auto module = TUnwindTableCache::Instance().Tables(base, code_);
    if (!module) return nullptr;
    seen_.push_back({base, module->End, module});
    return seen_.back().Module.get();
  }

 private:
  struct TSeen {
    uint64_t Start, End;
    std::shared_ptr<const TUnwindModule> Module;
  };
  // Held by reference: the reader must outlive this object, as the locals in Walk and
  // CallerContext do.
  const TMemoryRead& code_;
  std::vector<TSeen> seen_;
};

// The inverse of ContextRegisters, in the same register order (AX, CX, DX, BX, SP, BP, SI, DI,
// then R8 to R15). On 32-bit builds, the cast to uintptr_t keeps the low 32 bits.
void SetRegisters(CONTEXT& c, const TUnwindRegisters& r) {
#ifdef _WIN64
  c.Rip = r.Ip;
  DWORD64* const targets[16] = {&c.Rax, &c.Rcx, &c.Rdx, &c.Rbx, &c.Rsp, &c.Rbp, &c.Rsi, &c.Rdi,
                                &c.R8,  &c.R9,  &c.R10, &c.R11, &c.R12, &c.R13, &c.R14, &c.R15};
#else
  c.Eip = static_cast<DWORD>(r.Ip);
  DWORD* const targets[8] = {&c.Eax, &c.Ecx, &c.Edx, &c.Ebx, &c.Esp, &c.Ebp, &c.Esi, &c.Edi};
#endif
  for (size_t i = 0; i < sizeof targets / sizeof targets[0]; ++i) *targets[i] = static_cast<uintptr_t>(r.R[i]);
}

// Walks exactly from `context` (the top frame) when the scan asks for it: the frames found go
// into the scan, which covers the stack from where the walk stopped.
void Walk(TStackScan& scan, const CONTEXT& context, const TMemoryRead& stack, const TMemoryRead& code) {
  // Without Exact, the scan keeps its own StackPointer and Frames.
  if (!scan.Exact) return;
  TWalkModules modules(code);
  const TStackWalk walk = WalkStack(ContextRegisters(context), sizeof(void*), scan.StackTop, TUnwindMemory{stack, code},
                                    [&](uint64_t a) { return modules.Find(a); });
  scan.Frames = walk.ReturnAddresses;
  scan.StackPointer = walk.Stop.Sp();
  // Drops the walked frames up to and including StartReturn. Example: frames {A, B, C, D} with
  // StartReturn C leave {D}. If StartReturn is not among them, every frame stays.
  if (scan.StartReturn) {
    auto& f = scan.Frames;
    const auto at = std::find(f.begin(), f.end(), scan.StartReturn);
    if (at != f.end()) f.erase(f.begin(), at + 1);
  }
}

}  // namespace

TUnwindRegisters ContextRegisters(const CONTEXT& c) {
  TUnwindRegisters r;
#ifdef _WIN64
  r.Ip = c.Rip;
  const DWORD64 values[16] = {c.Rax, c.Rcx, c.Rdx, c.Rbx, c.Rsp, c.Rbp, c.Rsi, c.Rdi,
                              c.R8,  c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15};
#else
  r.Ip = c.Eip;
  const DWORD values[8] = {c.Eax, c.Ecx, c.Edx, c.Ebx, c.Esp, c.Ebp, c.Esi, c.Edi};
#endif
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) r.R[i] = values[i];
  return r;
}

TMemoryRead CopyReader(const void* copy, uint32_t size, uint64_t origin) {
  return [copy, size, origin](uint64_t address, void* buffer, size_t n) {
    // The copy maps [origin, origin + size). Example: size 16, origin 0x1000; an 8-byte read at
    // 0x1008 succeeds, one at 0x100C fails since 8 > 4 bytes left. A zero-length read at the very
    // end succeeds.
    if (!copy || address < origin || address - origin > size || n > size - (address - origin)) return false;
    std::memcpy(buffer, static_cast<const uint8_t*>(copy) + (address - origin), n);
    return true;
  };
}

// Every entry carries the thread, running flag and address. It is named only when the module list
// exists and holds the address; otherwise it comes back unnamed.
TFaultDebugInfo ResolveAddress(uint64_t address, uint32_t threadId, bool running) {
  TFaultDebugInfo e;
  e.ThreadId = threadId;
  e.Running = running;
  e.Address = address;
  TFaultModulesList* modules = FaultModules();
  if (!modules) return e;
  std::lock_guard<std::recursive_mutex> guard(modules->Lock());
  TFaultModuleInfo* module = modules->LookupByAddress(address);
  if (!module) return e;
  NameInModule(e, *module, IndexOf(*module));
  return e;
}

std::unique_ptr<TFaultStackList> NewStackList(const TStackScan& scan, const CONTEXT* context) {
  auto list = std::make_unique<TFaultStackList>();
  TProcessMemoryReader reader;
  // Live process memory serves as both the stack and the code reader.
  const TMemoryRead read = reader.Function();
  TStackScan s = scan;
  s.WordSize = sizeof(void*);
  // The environment check is ORed in, so a caller's true is never cleared.
  s.DevelopmentEnvironment = s.DevelopmentEnvironment || IsDevelopmentEnvironment();
  if (context) Walk(s, *context, read, read);
  ScanStack(*list, s, TScanMemory{read, read}, ResolveAddress);
  return list;
}

// noinline keeps a frame of its own, so the captured context and frame address are this
// function's.
__attribute__((noinline)) std::unique_ptr<TFaultStackList> CurrentThreadStack(TKindSet kinds, bool exact) {
  TStackScan scan;
  scan.StackTop = CurrentStackTop();
  scan.Kinds = kinds;
  scan.ThreadId = GetCurrentThreadId();
  scan.Exact = exact;
  // From the caller's frame on: this function's own frame holds nothing of interest. The context
  // stands in this function, so the walk's first frame is the return into our caller.
  CONTEXT context;
  CaptureOwnContext(context);
  // The scan's start when no exact walk runs; an exact walk replaces it with where the walk
  // stopped.
  scan.StackPointer = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return NewStackList(scan, &context);
}

std::unique_ptr<TFaultStackList> ThreadContextStack(const CONTEXT& context, uint64_t stackTop, uint32_t threadId,
                                                    TKindSet kinds, bool exact) {
  TStackScan scan;
  scan.HasStart = true;
  // The stopped instruction is entered first, before any walked frame.
  scan.StartAddress = ContextInstruction(context);
  scan.StackPointer = ContextStack(context);
  scan.StackTop = stackTop;
  scan.Kinds = kinds;
  scan.ThreadId = threadId;
  scan.Exact = exact;
  return NewStackList(scan, &context);
}

void ScanStackCopy(TFaultStackList& list, const void* copy, uint32_t size, uint64_t origin, const TStackScan& scan,
                   const CONTEXT* context) {
  const TMemoryRead fromCopy = CopyReader(copy, size, origin);
  TProcessMemoryReader reader;
  const TMemoryRead code = reader.Function();
  TStackScan s = scan;
  s.WordSize = sizeof(void*);
  s.StackPointer = origin;
  // StackTop is the last whole word. Example: on x86-64 with size 0x100 and origin 0x1000, it is
  // 0x10F8. The scan starts at origin, the copy's first word.
  s.StackTop = origin + size - std::min<uint32_t>(size, sizeof(void*));  // the last whole word
  s.DevelopmentEnvironment = IsDevelopmentEnvironment();
  if (context) Walk(s, *context, fromCopy, code);
  ScanStack(list, s, TScanMemory{fromCopy, code}, ResolveAddress);
}

std::unique_ptr<TFaultStackList> CopiedStack(const void* copy, uint32_t size, uint32_t threadId, TKindSet kinds) {
  auto list = std::make_unique<TFaultStackList>();
  // A copy shorter than one word gives an empty list.
  if (!copy || size < sizeof(void*)) return list;
  // The copy's words stand at made-up addresses from 0x1000 on; the code they point at is real.
  TStackScan scan;
  scan.Kinds = kinds;
  scan.Running = false;
  scan.ThreadId = threadId;
  // No context is passed, so no walk runs and the copy is only scanned.
  ScanStackCopy(*list, copy, size, 0x1000, scan);
  return list;
}

// Stored upper-cased so the comparison in IsDevelopmentEnvironment ignores case.
void SetDevelopmentEnvironmentExecutable(std::string fileName) { DevelopmentEnvironmentName() = Upper(std::move(fileName)); }

bool IsDevelopmentEnvironment() {
  const std::string& name = DevelopmentEnvironmentName();
  if (name.empty()) return false;
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A return value of n == size means the path was cut off; such a path never matches.
  if (n == 0 || n >= sizeof path) return false;
  std::string file(path, n);
  // The directory and any drive prefix are stripped, so only the file name is compared.
  const size_t slash = file.find_last_of("\\/:");
  if (slash != std::string::npos) file.erase(0, slash + 1);
  return Upper(file) == name;
}

void* SymbolAddress(uint8_t symbolId) {
  HMODULE module = FaultRunningModule();
  const auto resource = FaultContainerResource(module);
  if (!resource) return nullptr;
  try {
    const auto container = ReadContainer(*resource, TContainerReadMode::Light);
    if (!container) return nullptr;
    // The first symbol with a matching id wins.
    for (const TFaultSymbol& s : container->Symbols)
      if (s.Id == symbolId) return reinterpret_cast<uint8_t*>(module) + 4096 + s.Offset;
  } catch (const std::exception&) {
    // A damaged container names no procedures.
  }
  return nullptr;
}

// Falls back to the module's export by name only when the container does not give the symbol.
// GetModuleHandleA finds only modules already loaded.
void* SymbolAddress(uint8_t symbolId, const std::string& moduleName, const std::string& procName) {
  if (void* p = SymbolAddress(symbolId)) return p;
  if (moduleName.empty() || procName.empty()) return nullptr;
  HMODULE module = GetModuleHandleA(moduleName.c_str());
  return module ? reinterpret_cast<void*>(GetProcAddress(module, procName.c_str())) : nullptr;
}

void* HookSymbol(uint8_t symbolId, void* replacement, const std::string& moduleName, const std::string& procName) {
  void* target = SymbolAddress(symbolId, moduleName, procName);
  if (!target) return nullptr;  // not present in this program: nothing to hook
  return HookProcedure(target, replacement, "SymbolID = " + std::to_string(symbolId));
}

// Unwinds from the context over the copied stack until a frame's Ip equals returnAddress, or for
// one frame when returnAddress is 0. Ip is then set to the call that returns there. It fails at
// MaxCallerFrames, on a frame that cannot be unwound, or when no call form ends at that Ip. On
// success, every register in context is the unwound frame's.
bool CallerContext(CONTEXT& context, const void* copy, uint32_t size, uint64_t origin, uint64_t returnAddress) {
  TProcessMemoryReader reader;
  const TMemoryRead code = reader.Function();
  const TMemoryRead stack = CopyReader(copy, size, origin);
  TWalkModules modules(code);
  TUnwindRegisters regs = ContextRegisters(context);
  // The captured place is a return address (out of the capture call), not a stopped instruction,
  // and so is every caller's.
  for (int frames = 0;; ++frames) {
    if (frames == MaxCallerFrames ||
        !UnwindOneFrame(regs, false, sizeof(void*), TUnwindMemory{stack, code},
                        [&](uint64_t a) { return modules.Find(a); }))
      return false;
    if (!returnAddress || regs.Ip == returnAddress) break;
  }
  uint64_t target;
  // Moves Ip back from the return address to the call instruction itself, so the context stands at
  // the call inside the caller.
  const uint64_t call = CallBefore(regs.Ip, code, target, sizeof(void*));
  if (!call) return false;
  regs.Ip = call;
  SetRegisters(context, regs);
  return true;
}

TCpuSnapshot ReadCpuSnapshot(const CONTEXT& context, uint64_t dumpAddress, const TMemoryRead* stack,
                             const TMemoryRead* memory) {
  TCpuSnapshot cpu;
  cpu.HasContext = true;
#ifdef _WIN64
  cpu.Wide = true;
  cpu.Rax = context.Rax, cpu.Rbx = context.Rbx, cpu.Rcx = context.Rcx, cpu.Rdx = context.Rdx;
  cpu.Rsi = context.Rsi, cpu.Rdi = context.Rdi, cpu.Rbp = context.Rbp, cpu.Rsp = context.Rsp;
  cpu.R8 = context.R8, cpu.R9 = context.R9, cpu.R10 = context.R10, cpu.R11 = context.R11;
  cpu.R12 = context.R12, cpu.R13 = context.R13, cpu.R14 = context.R14, cpu.R15 = context.R15;
  cpu.Rip = context.Rip;
  cpu.EFlags = context.EFlags;
  cpu.SegCs = context.SegCs, cpu.SegDs = context.SegDs, cpu.SegEs = context.SegEs;
  cpu.SegFs = context.SegFs, cpu.SegGs = context.SegGs, cpu.SegSs = context.SegSs;
  // 128 stack bytes on x86-64, 64 on 32-bit.
  const size_t stackBytes = 128;
#else
  cpu.Eax = context.Eax;
  cpu.Ebx = context.Ebx;
  cpu.Ecx = context.Ecx;
  cpu.Edx = context.Edx;
  cpu.Edi = context.Edi;
  cpu.Esi = context.Esi;
  cpu.Esp = context.Esp;
  cpu.Eip = context.Eip;
  const size_t stackBytes = 64;
#endif
  TProcessMemoryReader reader;
  const TMemoryRead own = reader.Function();
  // Process memory is the given reader when one is passed, else this process's own.
  const TMemoryRead& process = memory ? *memory : own;
  // The stack bytes come from the stack reader when one is given, else from process memory.
  // StackReadable is false when that read fails.
  cpu.StackReadable = (stack ? *stack : process)(ContextStack(context), cpu.Stack.data(), stackBytes);
  cpu.DumpAddress = dumpAddress;
  // The dump is always read through process memory, never through the stack reader.
  cpu.DumpReadable = process(dumpAddress, cpu.Dump.data(), cpu.Dump.size());
  return cpu;
}
