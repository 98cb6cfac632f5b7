// The crash laboratory's DLL, built with Faultline and its own options. Loaded by a program that
// carries Faultline, it leaves its reports to that program; loaded by one that does not, it
// reports by itself (its log is faultlab-dll.flf beside it).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "faultline/capture/capture.h"
#include "faultline/include/faultline/faultline.h"
#include "faultline/options/module_options.h"
#include "faultline/options/options.h"

namespace {

// Faultline starts when the DLL is loaded and stops when it is unloaded, as a module's own
// initialisation and finalisation.
struct TFaultlineForThisDll {
  TFaultlineForThisDll() {
    try {
      FaultlineStart();
      // Asked by the dll-unload scenario: the DLL watches for freezes too (a thread of its own).
      char watch[4] = {};
      if (GetEnvironmentVariableA("FAULTLAB_DLL_FREEZE_WATCH", watch, sizeof watch)) {
        TFaultModuleOptionsEx& options = CurrentFaultlineOptions();
        InUpdate(options, [&] { options.SetFreezeWatch(true); });
      }
    } catch (const std::exception& e) {
      // The DLL still works without reports; the reason goes where a developer looks.
      OutputDebugStringA(e.what());
      std::fprintf(stderr, "faultlab-dll: %s\n", e.what());
    }
  }
  ~TFaultlineForThisDll() { FaultlineStop(); }
} faultlineForThisDll;

// Asked by the freeze-load scenario: the library's start-up keeps the loading thread busy for
// FAULTLAB_INIT_SPIN milliseconds, holding the loader's lock all the while.
__attribute__((noinline)) void SpinAtStartup(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < milliseconds) {}
}

// Asked by the dll-init-throw scenario: the library's start-up throws (a global constructor that
// fails), inside the system's loader.
__attribute__((noinline)) void FailAtStartup() {
  throw std::runtime_error("thrown by the DLL's start-up");  // fault line
}

// Asked by the dll-init-report scenario: the library's start-up reports a message and goes on,
// while its thread holds the loader's lock. The text is made beforehand and the answer kept, so
// that the instruction after the call belongs to the call's line.
volatile bool reportedAtStartup = false;
__attribute__((noinline)) void ReportAtStartup() {
  static const std::string text = "reported by the DLL's start-up";
  reportedAtStartup = faultline::ReportMessage(text);  // fault line
}

// Asked by the dll-init-fault scenario: the library's start-up writes through a null pointer.
__attribute__((noinline)) void FaultAtStartup() {
  volatile int* volatile p = nullptr;
  *p = 1;  // fault line
}

// Asked by the stuck scenario: the library's start-up takes the process heap's lock as well and
// writes through a null pointer, so the faulting thread holds the loader's lock and the heap's.
__attribute__((noinline)) void FaultHoldingLocks() {
  HeapLock(GetProcessHeap());
  volatile int* volatile p = nullptr;
  *p = 1;  // fault line
}

struct TStartupSpin {
  TStartupSpin() {
    char text[16] = {};
    if (GetEnvironmentVariableA("FAULTLAB_INIT_SPIN", text, sizeof text)) SpinAtStartup(std::strtoul(text, nullptr, 10));
    if (GetEnvironmentVariableA("FAULTLAB_INIT_REPORT", text, sizeof text)) ReportAtStartup();  // chain: dll-init-report
    if (GetEnvironmentVariableA("FAULTLAB_INIT_THROW", text, sizeof text)) FailAtStartup();  // chain: dll-init-throw
    if (GetEnvironmentVariableA("FAULTLAB_INIT_FAULT", text, sizeof text)) FaultAtStartup();  // chain: dll-init-fault
    if (GetEnvironmentVariableA("FAULTLAB_INIT_STUCK", text, sizeof text)) FaultHoldingLocks();  // chain: stuck
  }
} startupSpin;

__attribute__((noinline)) void ThrowInDll() {
  throw std::runtime_error("thrown inside the DLL");  // fault line
}

}  // namespace

// Called by the host: the exception leaves the DLL and nobody catches it.
extern "C" __declspec(dllexport) void __stdcall FaultlabDllThrow() { ThrowInDll(); }  // chain: dll dll-alone
