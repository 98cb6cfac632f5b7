/*
 * Fills a minidump's system stream from the processor and version queries of the running system,
 * and finds a thread's block and stack bounds through the system's thread query and a memory
 * reader.
 */
#include "faultline/report/minidump_system.h"

#include <cpuid.h>

#include <algorithm>
#include <cstring>

TMinidumpSystem MinidumpSystemFacts(TGetVersionEx getVersion) {
  TMinidumpSystem s;
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  s.Architecture = info.wProcessorArchitecture;
  s.Level = info.wProcessorLevel;
  s.Revision = info.wProcessorRevision;
  // The processor count is stored in one byte, so larger counts show as 255.
  s.Processors = static_cast<uint8_t>(std::min<DWORD>(info.dwNumberOfProcessors, 255));
  OSVERSIONINFOEXW version;
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  // A status of 0 means success. Otherwise, or with no function, the version fields keep their
  // defaults, including PlatformId 2.
  if (getVersion && getVersion(&version) == 0) {
    s.Major = version.dwMajorVersion;
    s.Minor = version.dwMinorVersion;
    s.Build = version.dwBuildNumber;
    s.PlatformId = version.dwPlatformId;
    // szCSDVersion is a NUL-terminated WCHAR array, and WCHAR is 16 bits on Windows.
    s.ServicePack.assign(reinterpret_cast<const char16_t*>(version.szCSDVersion));
    s.SuiteMask = version.wSuiteMask;
    s.ProductType = version.wProductType;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0 returns the vendor text in EBX, EDX and ECX, in that order.
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    s.CpuVendor[0] = b;
    s.CpuVendor[1] = d;
    s.CpuVendor[2] = c;
  }
  // Leaf 1 gives the version signature in EAX and the feature bits in EDX.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    s.CpuVersion = a;
    s.CpuFeatures = d;
  }
  return s;
}

namespace {

// Mirrors the system's THREAD_BASIC_INFORMATION layout, since query writes into it by size.
struct TThreadBasicInformation {
  LONG ExitStatus;
  void* TebBaseAddress;
  void* UniqueProcess;
  void* UniqueThread;
  ULONG_PTR AffinityMask;
  LONG Priority;
  LONG BasePriority;
};

}  // namespace

TThreadStackPlace ThreadStackPlace(HANDLE thread, TQueryThreadInformation query, const TMemoryRead& read) {
  TThreadStackPlace place;
  TThreadBasicInformation basic;
  std::memset(&basic, 0, sizeof basic);
  // Any nonzero status leaves every field at zero.
  if (!query || query(thread, 0 /* ThreadBasicInformation */, &basic, sizeof basic, nullptr) != 0) return place;
  place.Teb = reinterpret_cast<uintptr_t>(basic.TebBaseAddress);
  // NT_TIB: the exception list, then the stack's base and its limit.
  uintptr_t bounds[2] = {};
  // Reads two pointers just past the exception list at the start of the thread's NT_TIB. The width
  // used is this program's pointer width.
  if (place.Teb && read(place.Teb + sizeof(void*), bounds, sizeof bounds)) {
    place.StackBase = bounds[0];
    place.StackLimit = bounds[1];
  }
  return place;
}
