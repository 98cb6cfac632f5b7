#include "faultline/watch/watcher.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "faultline/debuginfo/debuginfo_index.h"
#include "faultline/internal/internal_warning.h"
#include "faultline/lists/function_list.h"
#include "faultline/lists/modules_list.h"
#include "faultline/lists/threads_list.h"
#include "faultline/log/log_flow.h"
#include "faultline/log/log_storage.h"
#include "faultline/options/container.h"
#include "faultline/options/module_options.h"
#include "faultline/report/minidump_format.h"
#include "faultline/report/minidump_name.h"
#include "faultline/report/minidump_system.h"
#include "faultline/report/os_exception_text.h"
#include "faultline/report/report_environment.h"
#include "faultline/report/report_format.h"
#include "faultline/report/report_text.h"
#include "faultline/stack/export_names.h"
#include "faultline/stack/stack.h"
#include "faultline/stack/stack_walk.h"
#include "rtl/ansi_paths.h"
#include "rtl/cpu_context.h"
#include "rtl/process_times.h"

namespace {

// The most of one thread's stack a copy keeps (from its stack pointer up).
constexpr size_t kStackCap = 1024 * 1024;

TDateTime LocalDateTime(const SYSTEMTIME& t) {
  return EncodeDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond) +
         t.wMilliseconds / 86400000.0;
}

// One module of the watched process, with what naming its addresses takes: its container's debug
// information (read from its file) and its exports (read from its image).
struct TRemoteModule {
  TFaultModuleInfo Info;  // Handle, Path, Description, Version, FileSize, ModuleType, BuildTime
  uint64_t End = 0;
  bool NamesLoaded = false;
  std::shared_ptr<const TDebugIndex> Index;
  std::shared_ptr<const TUnwindModule> Unwind;
  bool UnwindTried = false;
  std::optional<TMinidumpModule> Dump;
  bool DumpTried = false;
};

// One thread as copied while it was held.
struct TThreadCopy {
  DWORD Id = 0;
  int Priority = 0;
  uint64_t Teb = 0;
  CONTEXT Context{};
  bool HasContext = false;
  uint64_t StackStart = 0;
  std::string Stack;
};

// What the report of one fault is made of, copied while the process's threads were held.
struct TFaultCopy {
  DWORD ThreadId = 0;
  std::optional<EXCEPTION_RECORD> Record;
  CONTEXT Context{};
  bool HasContext = false;
  uint64_t Address = 0;
  std::string ClassName, Message;
  TDateTime When = 0;
  TFaultStackList Stack;
  TCpuSnapshot Cpu;
  std::vector<TThreadCopy> Threads;
  std::vector<TMinidumpModule> DumpModules;
  std::optional<std::string> SharedOptions;  // the module's published options
};

class TWatch {
 public:
  ~TWatch() {
    StopDebugger();
    if (block_) UnmapViewOfFile(block_);
    for (HANDLE h : {mapping_, fault_, held_, claimed_, process_})
      if (h) CloseHandle(h);
  }

  bool Attach(const TWatchArguments& a, std::string& message) {
    pid_ = a.ProcessId;
    process_ = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION | PROCESS_SUSPEND_RESUME |
                               PROCESS_TERMINATE | SYNCHRONIZE,
                           FALSE, a.ProcessId);
    if (!process_) return Refuse(message, "process " + std::to_string(a.ProcessId) + " cannot be opened");
    if (ProcessCreationTime(process_) != a.CreationTime)
      return Refuse(message, "process " + std::to_string(a.ProcessId) + " is not the one that started the watcher");
    if (!Duplicate(a.Block, mapping_) || !Duplicate(a.Fault, fault_) || !Duplicate(a.Held, held_) ||
        !Duplicate(a.Claimed, claimed_))
      return Refuse(message, "the channel's handles are not the process's");
    block_ = static_cast<TWatchBlock*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, sizeof(TWatchBlock)));
    if (!block_ || block_->Magic != kWatchBlockMagic || block_->Version != kWatchBlockVersion ||
        block_->ProcessId != a.ProcessId)
      return Refuse(message, "the block is not a watcher's channel of this process");
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    queryThread_ = reinterpret_cast<TQueryThreadInformation>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
    getVersion_ = reinterpret_cast<TGetVersionEx>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    // One watcher per channel: the first to take it (the process checks that it is the one it
    // started).
    if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&block_->WatcherId),
                                   static_cast<LONG>(GetCurrentProcessId()), 0) != 0)
      return Refuse(message, "the channel of process " + std::to_string(a.ProcessId) + " has its watcher");
    read_ = [this](uint64_t address, void* buffer, size_t size) { return ReadCached(address, buffer, size); };
    direct_ = [this](uint64_t address, void* buffer, size_t size) { return ReadDirect(address, buffer, size); };
    // What naming the executable's addresses takes is ready before any fault (the index of a large
    // program takes a while to build); the other modules' names and unwind tables follow once the
    // process goes on (Run).
    RefreshModules();
    if (!modules_.empty()) LoadNames(modules_.front());
    // Attached before the process goes on, so that no fault of its escapes.
    if (block_->Debugger == 1 && StartDebugger()) block_->Debugger = 2;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&block_->Ready), 1);
    SetEvent(held_);
    return true;
  }

  void Run() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      PrepareModules();
    }
    for (;;) {
      HANDLE both[2] = {fault_, process_};
      const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      // The process ended (however: a fault it reported, an exit, a kill), or let its watcher go.
      if (r != WAIT_OBJECT_0 || block_->Ready != 1) return;
      HandleFault();
    }
  }

 private:
  bool Refuse(std::string& message, const std::string& why) {
    message = "faultline-watch: " + why + ".";
    return false;
  }

  bool Duplicate(uint64_t value, HANDLE& out) {
    return DuplicateHandle(process_, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), GetCurrentProcess(), &out,
                           0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
  }

  // Another process's memory costs a round trip to the system per read, and naming an address
  // reads many small pieces (export names, unwind entries, headers): reads go through blocks of
  // 64 KB, each read once per fault (a block that cannot be read whole is read piece by piece).
  static constexpr uint64_t kBlock = 64 * 1024;
  struct TBlock {
    bool Whole = false;
    std::string Bytes;
  };
  bool ReadDirect(uint64_t address, void* buffer, size_t size) {
    SIZE_T got = 0;
    return address <= UINTPTR_MAX && size <= UINTPTR_MAX - address &&
           ReadProcessMemory(process_, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), buffer, size, &got) &&
           got == size;
  }
  bool ReadCached(uint64_t address, void* buffer, size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
      const uint64_t start = address & ~(kBlock - 1);
      const size_t within = static_cast<size_t>(address - start);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kBlock - within));
      TBlock& block = blocks_[start];
      if (block.Bytes.empty() && !block.Whole) {
        block.Bytes.resize(kBlock);
        block.Whole = ReadDirect(start, block.Bytes.data(), kBlock);
        if (!block.Whole) block.Bytes.assign(1, '\0');  // tried: not readable whole
      }
      if (block.Whole) std::memcpy(out, block.Bytes.data() + within, n);
      else if (!ReadDirect(address, out, n)) return false;
      out += n;
      address += n;
      size -= n;
    }
    return true;
  }

  // Every module's names, unwind tables and the facts a dump shows of it, made while no fault is
  // in hand (a module loaded later gets them at its first fault).
  void PrepareModules() {
    for (TRemoteModule& m : modules_) {
      LoadNames(m);
      UnwindAt(m.Info.Handle);
      DumpFacts(m);
    }
    blocks_.clear();
  }

  // The image's headers and version, as a dump shows the module; null when they cannot be read.
  const TMinidumpModule* DumpFacts(TRemoteModule& m) {
    if (!m.DumpTried) {
      m.DumpTried = true;
      TMinidumpModule d;
      if (ReadMinidumpModule(m.Info.Handle, read_, d)) {
        d.Name.assign(m.Info.Path.begin(), m.Info.Path.end());
        m.Dump = std::move(d);
      }
    }
    return m.Dump ? &*m.Dump : nullptr;
  }

  // The process's modules as the system lists them (known ones keep what they loaded).
  void RefreshModules() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid_);
    if (snap == INVALID_HANDLE_VALUE) return;
    std::deque<TRemoteModule> now;
    MODULEENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL ok = Module32First(snap, &e); ok; ok = Module32Next(snap, &e)) {
      const uint64_t base = reinterpret_cast<uintptr_t>(e.modBaseAddr);
      auto known = std::find_if(modules_.begin(), modules_.end(), [&](const TRemoteModule& m) {
        return m.Info.Handle == base && m.Info.Path == e.szExePath;
      });
      if (known != modules_.end()) {
        now.push_back(std::move(*known));
        continue;
      }
      TRemoteModule m;
      m.Info.Handle = base;
      m.Info.Path = e.szExePath;
      m.End = base + e.modBaseSize;
      m.Info.ModuleType = now.empty() ? ModuleExecutable : ModuleLibrary;  // the executable comes first
      const TModuleVersion version = ReadModuleVersion(m.Info.Path);
      m.Info.Description = version.Description;
      m.Info.Version = version.Version;
      ModuleFileFacts(m.Info.Path, m.Info.FileSize, m.Info.ModifiedTime);
      now.push_back(std::move(m));
    }
    CloseHandle(snap);
    modules_ = std::move(now);
  }

  TRemoteModule* ModuleAt(uint64_t address) {
    for (TRemoteModule& m : modules_)
      if (address >= m.Info.Handle && address < m.End) return &m;
    return nullptr;
  }

  // The module's container, from its file: its debug information and build time; its exports.
  void LoadNames(TRemoteModule& m) {
    if (m.NamesLoaded) return;
    m.NamesLoaded = true;
    try {
      HMODULE file = LoadLibraryExA(m.Info.Path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
      std::optional<std::string> resource;
      if (file) {
        if (auto r = FaultContainerResource(file)) resource = std::string(*r);
        FreeLibrary(file);
      }
      if (resource) {
        // The options stay with the module (the executable's are the report's when the process
        // published none).
        m.Info.Options = std::make_shared<TFaultModuleOptionsEx>(m.Info.Path, false);
        TFaultContainerLoad load;
        TFaultContainerSources sources;
        sources.Resource = std::string_view(*resource);
        LoadModuleContainer(*m.Info.Options, load, sources);
        m.Info.ContainerVersion = load.Version;
        m.Info.BuildTime = load.BuildTime;
        if (load.DebugInfo) {
          TDebugModule d;
          d.Stream = *load.DebugInfo;
          d.Version = load.Version;
          d.Handle = m.Info.Handle;
          d.PasswordAccepted = load.PasswordAccepted;
          d.Password = load.DebugPassword;
          d.ReadCode = read_;
          m.Index = std::make_shared<const TDebugIndex>(d);
        }
      }
    } catch (...) {
      // A damaged container names nothing: the module's rows keep its exports or its name.
    }
    LoadModuleExports(m.Info.Handle, read_, m.Info.Functions);
  }

  TFaultDebugInfo Resolve(uint64_t address, uint32_t threadId, bool running) {
    TFaultDebugInfo e;
    e.ThreadId = threadId;
    e.Running = running;
    e.Address = address;
    TRemoteModule* m = ModuleAt(address);
    if (!m) return e;
    LoadNames(*m);
    NameInModule(e, m->Info, m->Index.get());
    return e;
  }

  const TUnwindModule* UnwindAt(uint64_t address) {
    TRemoteModule* m = ModuleAt(address);
    if (!m) return nullptr;
    if (!m->UnwindTried) {
      m->UnwindTried = true;
      auto u = std::make_shared<TUnwindModule>();
      if (ReadUnwindModule(m->Info.Handle, read_, *u)) m->Unwind = std::move(u);
    }
    return m->Unwind.get();
  }

  // A held thread's registers, its thread block and its stack from the stack pointer up.
  void CopyThread(HANDLE thread, TThreadCopy& t, const CONTEXT* faultContext) {
    t.Context.ContextFlags = CONTEXT_ALL;
    t.HasContext = GetThreadContext(thread, &t.Context) != 0;
    t.Priority = GetThreadPriority(thread);
    uint64_t sp = t.HasContext ? ContextStack(t.Context) : 0;
    // The fault happened deeper than where its thread waits now.
    if (faultContext && ContextStack(*faultContext)) sp = sp ? std::min<uint64_t>(sp, ContextStack(*faultContext)) : ContextStack(*faultContext);
    const TThreadStackPlace place = ThreadStackPlace(thread, queryThread_, read_);
    t.Teb = place.Teb;
    // A stack pointer outside the thread's stack (a wrecked one) leaves the stack as it was: the
    // part where the frames are, next to its base, is kept (they are found through the frame
    // pointer).
    if (place.StackLimit && place.StackBase > place.StackLimit && (sp < place.StackLimit || sp >= place.StackBase))
      sp = std::max<uint64_t>(place.StackLimit, place.StackBase - std::min<uint64_t>(place.StackBase, kStackCap));
    if (sp && place.StackBase > sp) {
      t.Stack.resize(static_cast<size_t>(std::min<uint64_t>(place.StackBase - sp, kStackCap)));
      // (Straight from the process: a stack is read once, and kept here.)
      t.Stack.resize(CopyReadablePrefix(direct_, sp, t.Stack.data(), t.Stack.size()));
      t.StackStart = sp;
    }
  }

  void HandleFault() {
    // A claim left from an earlier fault must not answer for this one.
    ResetEvent(claimed_);
    std::unique_lock<std::mutex> hold(lock_);
    // The process's memory as it is now: nothing read before this fault is kept.
    blocks_.clear();
    TFaultCopy f;
    f.When = Now();
    f.ThreadId = block_->ThreadId;
    f.Address = block_->ExceptionAddress;
    if (block_->RecordSize >= sizeof(EXCEPTION_RECORD)) {
      EXCEPTION_RECORD r;
      std::memcpy(&r, block_->Record, sizeof r);
      f.Record = r;
    }
    if (block_->ContextSize >= sizeof(CONTEXT)) {
      std::memcpy(&f.Context, block_->Context, sizeof(CONTEXT));
      f.HasContext = true;
    }
    f.ClassName.assign(block_->ClassName, strnlen(block_->ClassName, sizeof block_->ClassName));
    f.Message.assign(block_->Message, strnlen(block_->Message, sizeof block_->Message));
    TakeCopies(f);
    SetEvent(held_);
    hold.unlock();

    // The process makes its own report unless it cannot: it claims the fault when it has.
    HANDLE both[2] = {claimed_, process_};
    WaitForMultipleObjects(2, both, FALSE, kWatchClaimMs);
    const LONG before = InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&block_->Owner), kWatchWatcher,
                                                   kWatchNobody);
    if (before != kWatchNobody) return;
    hold.lock();
    MakeReport(f);
    // A process that could not make its report is not trusted to go on.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
  }

  static TDateTime Now() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalDateTime(now);
  }

  // The watcher as the process's debugger (the option WatcherDebugger): the system tells a
  // debugger of every exception before the process's own handlers run, which is the only way to
  // learn of a fault after which none of them can (its thread's stack pointer points nowhere: the
  // system has no stack to run them on, and the process then ends at once).
  // Every exception is passed on to the process untouched; only such a fault is reported from here.
  // The debugging thread is the one that attaches (the system sends a debugger's events to it).
  bool StartDebugger() {
    attachDone_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!attachDone_) return false;
    debugThread_ = CreateThread(nullptr, 0, DebugThreadMain, this, 0, nullptr);
    if (!debugThread_) return false;
    // Attached once the system's first event (the break-in) has been answered; a debugger that is
    // not attached by then lets the process go (the process would not know of it).
    HANDLE both[2] = {attachDone_, debugThread_};
    WaitForMultipleObjects(2, both, FALSE, 10000);
    const bool attached = attached_;
    if (!attached) StopDebugger();
    return attached;
  }

  void StopDebugger() {
    if (!debugThread_) return;
    stopDebugging_ = true;
    WaitForSingleObject(debugThread_, 5000);
    CloseHandle(debugThread_);
    CloseHandle(attachDone_);
    debugThread_ = attachDone_ = nullptr;
  }

  static DWORD WINAPI DebugThreadMain(void* self) {
    static_cast<TWatch*>(self)->DebugLoop();
    return 0;
  }

  void DebugLoop() {
    if (!DebugActiveProcess(pid_)) {
      SetEvent(attachDone_);
      return;
    }
    // The process outlives its watcher.
    DebugSetProcessKillOnExit(FALSE);
    bool breakIn = false;
    DEBUG_EVENT e;
    while (!stopDebugging_) {
      if (!WaitForDebugEvent(&e, 200)) continue;
      DWORD answer = DBG_CONTINUE;
      switch (e.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
          if (e.u.CreateProcessInfo.hFile) CloseHandle(e.u.CreateProcessInfo.hFile);
          break;
        case LOAD_DLL_DEBUG_EVENT:
          if (e.u.LoadDll.hFile) CloseHandle(e.u.LoadDll.hFile);
          break;
        case OUTPUT_DEBUG_STRING_EVENT:
          // Left to the process: it goes where it goes without a debugger.
          answer = DBG_EXCEPTION_NOT_HANDLED;
          break;
        case EXCEPTION_DEBUG_EVENT:
          // The break-in the system makes the attached process raise is the debugger's own.
          if (!breakIn && e.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
            breakIn = true;
            attached_ = true;
            SetEvent(attachDone_);
            break;
          }
          answer = DBG_EXCEPTION_NOT_HANDLED;
          if (e.u.Exception.dwFirstChance) RescueWithoutStack(e.dwThreadId, e.u.Exception.ExceptionRecord);
          break;
        case EXIT_PROCESS_DEBUG_EVENT:
          ContinueDebugEvent(e.dwProcessId, e.dwThreadId, DBG_CONTINUE);
          SetEvent(attachDone_);
          return;
      }
      ContinueDebugEvent(e.dwProcessId, e.dwThreadId, answer);
    }
    DebugActiveProcessStop(pid_);
    SetEvent(attachDone_);
  }

  // Whether a fault's thread can run a handler: the word below its stack pointer can be written
  // (asked first: it is the case of nearly every exception, and one question to the system), or
  // the stack pointer lies inside the thread's own stack (a stack overflow's last pages: the
  // system reports those there). A program's own stacks, coroutines' for one, pass the first test.
  bool StackUsable(HANDLE thread, uint64_t sp) {
    MEMORY_BASIC_INFORMATION m;
    constexpr DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (sp >= sizeof(void*) &&
        VirtualQueryEx(process_, reinterpret_cast<const void*>(static_cast<uintptr_t>(sp - sizeof(void*))), &m, sizeof m) &&
        m.State == MEM_COMMIT && (m.Protect & writable) && !(m.Protect & PAGE_GUARD))
      return true;
    const TThreadStackPlace place = ThreadStackPlace(thread, queryThread_, direct_);
    return place.StackBase &&
           VirtualQueryEx(process_, reinterpret_cast<const void*>(static_cast<uintptr_t>(place.StackBase - 1)), &m,
                          sizeof m) &&
           sp > reinterpret_cast<uintptr_t>(m.AllocationBase) && sp <= place.StackBase;
  }

  // A fault after which no handler of the process can run: the report is made from here, at
  // once (the process would end without one), and the process is ended.
  void RescueWithoutStack(DWORD threadId, const EXCEPTION_RECORD& record) {
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (!thread) return;
    // (Only the control registers first: every exception of the process passes here.)
    CONTEXT control{};
    control.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &control) || StackUsable(thread, ContextStack(control))) {
      CloseHandle(thread);
      return;
    }
    TFaultCopy f;
    f.Context.ContextFlags = CONTEXT_ALL;
    f.HasContext = GetThreadContext(thread, &f.Context) != 0;
    CloseHandle(thread);
    std::lock_guard<std::mutex> hold(lock_);
    blocks_.clear();
    f.When = Now();
    f.ThreadId = threadId;
    f.Record = record;
    f.Address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    TakeCopies(f);
    MakeReport(f);
    // Ended before its fault is passed on (the system would end it its own way).
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
  }

  // While the process's threads are held: everything the report and the dump take.
  void TakeCopies(TFaultCopy& f) {
    RefreshModules();
    std::vector<std::pair<DWORD, HANDLE>> held;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
      THREADENTRY32 e;
      e.dwSize = sizeof e;
      for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != pid_) continue;
        HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, e.th32ThreadID);
        if (!h) continue;
        if (SuspendThread(h) == static_cast<DWORD>(-1)) {
          CloseHandle(h);
          continue;
        }
        held.push_back({e.th32ThreadID, h});
      }
      CloseHandle(snap);
    }
    for (auto& [id, h] : held) {
      TThreadCopy t;
      t.Id = id;
      CopyThread(h, t, id == f.ThreadId && f.HasContext ? &f.Context : nullptr);
      if (id == f.ThreadId && !f.HasContext && t.HasContext) {
        f.Context = t.Context;
        f.HasContext = true;
      }
      f.Threads.push_back(std::move(t));
    }
    // The faulting thread's call stack: walked exactly from the fault, named while the code is
    // there to read.
    const TThreadCopy* faulting = nullptr;
    for (const TThreadCopy& t : f.Threads)
      if (t.Id == f.ThreadId) faulting = &t;
    if (f.HasContext) {
      if (!f.Address) f.Address = ContextInstruction(f.Context);
      const TMemoryRead stack = faulting && !faulting->Stack.empty()
                                    ? CopyReader(faulting->Stack.data(), static_cast<uint32_t>(faulting->Stack.size()),
                                                 faulting->StackStart)
                                    : read_;
      const uint64_t top = faulting && !faulting->Stack.empty() ? faulting->StackStart + faulting->Stack.size() : 0;
      TStackScan scan;
      scan.HasStart = true;
      scan.StartAddress = f.Address;
      scan.StackPointer = ContextStack(f.Context);
      scan.StackTop = top;
      scan.WordSize = sizeof(void*);
      scan.ThreadId = f.ThreadId;
      scan.Exact = true;
      const TStackWalk walk = WalkStack(ContextRegisters(f.Context), sizeof(void*), top, TUnwindMemory{stack, read_},
                                        [this](uint64_t a) { return UnwindAt(a); });
      scan.Frames = walk.ReturnAddresses;
      scan.StackPointer = walk.Stop.Sp();
      ScanStack(f.Stack, scan, TScanMemory{stack, read_},
                [this](uint64_t a, uint32_t id, bool running) { return Resolve(a, id, running); });
      f.Cpu = ReadCpuSnapshot(f.Context, ContextInstruction(f.Context), &stack, &read_);
    } else if (f.Address) {
      f.Stack.push_back(Resolve(f.Address, f.ThreadId, true));
    }
    f.Cpu.Wide = sizeof(void*) == 8;
    for (TRemoteModule& m : modules_)
      if (const TMinidumpModule* d = DumpFacts(m)) f.DumpModules.push_back(*d);
    f.SharedOptions = FaultOpenSharedBlock(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(block_->ModuleBase)), pid_);
    for (auto& [id, h] : held) {
      ResumeThread(h);
      CloseHandle(h);
    }
    blocks_.clear();  // the process runs on: what was read of it is stale
  }

  // The options the process's reports follow: those it published, else its executable's own.
  void LoadOptions(const TFaultCopy& f, TFaultModuleOptions& options) {
    if (f.SharedOptions && LoadSharedBlockPayload(options, *f.SharedOptions)) return;
    if (!modules_.empty() && modules_.front().Info.Options) options.Assign(modules_.front().Info.Options.get());
  }

  void MakeReport(TFaultCopy& f) {
    const std::string exe = modules_.empty() ? std::string() : modules_.front().Info.Path;
    TFaultModuleOptions options(exe, false);
    LoadOptions(f, options);
    TReportData data;
    data.StartDate = block_->StartDate;
    const TModuleVersion version = ReadModuleVersion(exe);
    data.ApplicationName = version.Description.empty() ? PathFileName(exe) : version.Description;
    data.ApplicationVersion = version.Version;
    for (size_t at = 0; at < sizeof block_->Parameters && block_->Parameters[at];) {
      const size_t n = strnlen(block_->Parameters + at, sizeof block_->Parameters - at);
      data.Parameters.emplace_back(block_->Parameters + at, n);
      at += n + 1;
    }
    data.ExceptionDate = f.When;
    data.ExceptionAddress = f.Address;
    if (const TRemoteModule* m = ModuleAt(f.Address)) data.ExceptionModule = PathFileName(m->Info.Path);
    if (f.Record) {
      data.ExceptionType = OsExceptionClassName(f.Record->ExceptionCode);
      data.ExceptionMessage = OsExceptionMessage(*f.Record);
    }
    if (!f.ClassName.empty()) data.ExceptionType = f.ClassName;
    if (!f.Message.empty()) data.ExceptionMessage = f.Message;
    data.HasMessage = true;
    data.ConsoleProgram = block_->ConsoleProgram != 0;
    data.Environment = QueryReportEnvironment();
    data.TimeZoneHours = LocalTimeZoneHours();
    data.Stack = f.Stack;
    data.MainThreadId = block_->MainThreadId;
    for (const TThreadCopy& t : f.Threads) {
      TFaultThreadInfo info;
      info.ThreadId = t.Id;
      info.Priority = static_cast<uint32_t>(t.Priority);
      data.Threads.push_back(info);
    }
    for (const TRemoteModule& m : modules_) {
      data.Modules.push_back(ModuleTableRow(m.Info));
      if (m.Info.ModuleType == ModuleExecutable) data.CompilationDate = m.Info.BuildTime;
    }
    data.WideAddresses = sizeof(void*) == 8;
    data.Cpu = f.Cpu;
    std::string minidumpPath;
    if (options.MinidumpMode() != 0) {
      minidumpPath = WriteDump(f, options);
      if (!minidumpPath.empty()) data.MinidumpFile = PathFileName(minidumpPath);
    }
    TReportLayout layout = ReportLayoutFrom(options);
    // (Read as the text is built, below: the priorities as the threads were held.)
    layout.ReadThreadPriority = [&f](uint32_t id) -> int32_t {
      for (const TThreadCopy& t : f.Threads)
        if (t.Id == id) return t.Priority;
      return ThreadPriorityUnknown;
    };
    TReportTexts texts = BuildReportText(data, layout);
    if (options.LogSaved()) {
      TLogSaveRequest request;
      request.LogSaved = true;
      request.LogMaxReports = options.LogMaxReports();
      request.SendFlags = options.SendFlags();
      request.LogFileName = [&options] { return options.LogFileName(); };
      request.ReportText = texts.Report;
      request.ExceptionAddress = f.Address;
      SaveReportToLog(request, TLogSaveEvents(), DefaultLogStorage());
    }
  }

  // The minidump beside the log, from the copies: every thread's registers and stack, the modules
  // and the exception. Its path; empty when none could be written.
  std::string WriteDump(const TFaultCopy& f, const TFaultModuleOptions& options) {
    const std::string log = options.LogFileName();
    const std::string folder = log.substr(0, PathNameStart(log));
    const std::vector<std::string> names = FileNamesIn(folder, "*.dmp");
    const std::string path = MinidumpPathFor(log, f.When, names);
    TMinidumpData d;
    d.TimeStamp = static_cast<uint32_t>(time(nullptr));
    d.ProcessId = pid_;
    d.System = MinidumpSystemFacts(getVersion_);
    for (const TThreadCopy& t : f.Threads) {
      TMinidumpThread m;
      m.Id = t.Id;
      m.Priority = t.Priority;
      m.Teb = t.Teb;
      m.StackStart = t.StackStart;
      m.Stack = t.Stack;
      const CONTEXT& c = t.Id == f.ThreadId && f.HasContext ? f.Context : t.Context;
      m.Context.assign(reinterpret_cast<const char*>(&c), sizeof c);
      d.Threads.push_back(std::move(m));
    }
    d.Modules = f.DumpModules;
    d.HasException = true;
    d.Exception.ThreadId = f.ThreadId;
    if (f.Record) {
      d.Exception.Code = f.Record->ExceptionCode;
      d.Exception.Flags = f.Record->ExceptionFlags;
      for (DWORD i = 0; i < f.Record->NumberParameters && i < 15; ++i)
        d.Exception.Parameters.push_back(f.Record->ExceptionInformation[i]);
    } else {
      d.Exception.Code = kReportedExceptionCode;
    }
    d.Exception.Address = f.Address;
    d.Exception.Context.assign(reinterpret_cast<const char*>(&f.Context), sizeof f.Context);
    const std::string bytes = MinidumpBytes(d);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    if (!ok) {
      DeleteFileA(path.c_str());
      return {};
    }
    for (const std::string& old : MinidumpsToDelete(log, names, kKeptMinidumps - 1)) DeleteFileA((folder + old).c_str());
    return path;
  }

  DWORD pid_ = 0;
  HANDLE process_ = nullptr, mapping_ = nullptr, fault_ = nullptr, held_ = nullptr, claimed_ = nullptr;
  // The state of the process's modules and the read blocks: one fault's copies at a time (the
  // debugging thread makes a report too).
  std::mutex lock_;
  HANDLE debugThread_ = nullptr, attachDone_ = nullptr;
  std::atomic<bool> attached_{false}, stopDebugging_{false};
  TWatchBlock* block_ = nullptr;
  TQueryThreadInformation queryThread_ = nullptr;
  TGetVersionEx getVersion_ = nullptr;
  TMemoryRead read_, direct_;
  std::deque<TRemoteModule> modules_;
  std::map<uint64_t, TBlock> blocks_;
};

}  // namespace

int RunWatcher(const TWatchArguments& arguments, std::string& message) {
  // What went wrong in a report goes where the process's own warnings go (a debugger's output);
  // the options' file-name rules ask the system as the process's do.
  InstallInternalWarningOutput();
  InstallFaultOptionsHooks();
  TWatch watch;
  if (!watch.Attach(arguments, message)) return 2;
  watch.Run();
  return 0;
}
