#pragma once
// The registers of a thread context that the reporting code reads, under one name for 32-bit and
// 64-bit Windows (EIP/ESP/EBP or RIP/RSP/RBP). Windows only.
#ifdef _WIN32
#include <windows.h>

#include <cstddef>
#include <cstdint>

inline uintptr_t ContextInstruction(const CONTEXT& c) {
#ifdef _WIN64
  return c.Rip;
#else
  return c.Eip;
#endif
}

inline uintptr_t ContextStack(const CONTEXT& c) {
#ifdef _WIN64
  return c.Rsp;
#else
  return c.Esp;
#endif
}

inline uintptr_t ContextFrame(const CONTEXT& c) {
#ifdef _WIN64
  return c.Rbp;
#else
  return c.Ebp;
#endif
}

// The calling code's own stack pointer (inlined, so that it is the caller's, not a frame of its own).
__attribute__((always_inline)) inline uintptr_t CurrentStackPointer() {
  uintptr_t sp;
#ifdef _WIN64
  asm volatile("movq %%rsp, %0" : "=r"(sp));
#else
  asm volatile("movl %%esp, %0" : "=r"(sp));
#endif
  return sp;
}

// The calling function's own registers at this point (inlined into it). On 32-bit Windows the
// system's RtlCaptureContext describes its caller's caller, found through the frame-pointer chain
// (of no use in code without one), so the registers are read here directly; 64-bit Windows's
// describes its caller. Only the integer and control registers are filled on 32-bit.
__attribute__((always_inline)) inline void CaptureOwnContext(CONTEXT& c) {
#ifdef _WIN64
  RtlCaptureContext(&c);
#else
  __builtin_memset(&c, 0, sizeof c);
  c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  asm volatile(
      "movl %%eax, %c[eax](%[p])\n\t"
      "movl %%ecx, %c[ecx](%[p])\n\t"
      "movl %%edx, %c[edx](%[p])\n\t"
      "movl %%ebx, %c[ebx](%[p])\n\t"
      "movl %%esi, %c[esi](%[p])\n\t"
      "movl %%edi, %c[edi](%[p])\n\t"
      "movl %%ebp, %c[ebp](%[p])\n\t"
      "movl %%esp, %c[esp](%[p])\n\t"
      "movw %%cs, %c[cs](%[p])\n\t"
      "movw %%ss, %c[ss](%[p])\n\t"
      "movw %%ds, %c[ds](%[p])\n\t"
      "movw %%es, %c[es](%[p])\n\t"
      "movw %%fs, %c[fs](%[p])\n\t"
      "movw %%gs, %c[gs](%[p])\n\t"
      "pushfl\n\t"
      "popl %c[flags](%[p])\n\t"
      "movl $1f, %c[eip](%[p])\n"
      "1:"
      :
      : [p] "r"(&c), [eax] "i"(offsetof(CONTEXT, Eax)), [ecx] "i"(offsetof(CONTEXT, Ecx)),
        [edx] "i"(offsetof(CONTEXT, Edx)), [ebx] "i"(offsetof(CONTEXT, Ebx)), [esi] "i"(offsetof(CONTEXT, Esi)),
        [edi] "i"(offsetof(CONTEXT, Edi)), [ebp] "i"(offsetof(CONTEXT, Ebp)), [esp] "i"(offsetof(CONTEXT, Esp)),
        [cs] "i"(offsetof(CONTEXT, SegCs)), [ss] "i"(offsetof(CONTEXT, SegSs)), [ds] "i"(offsetof(CONTEXT, SegDs)),
        [es] "i"(offsetof(CONTEXT, SegEs)), [fs] "i"(offsetof(CONTEXT, SegFs)), [gs] "i"(offsetof(CONTEXT, SegGs)),
        [flags] "i"(offsetof(CONTEXT, EFlags)), [eip] "i"(offsetof(CONTEXT, Eip))
      : "memory");
#endif
}

inline void SetContextInstruction(CONTEXT& c, uintptr_t value) {
#ifdef _WIN64
  c.Rip = value;
#else
  c.Eip = static_cast<DWORD>(value);
#endif
}

inline void SetContextStack(CONTEXT& c, uintptr_t value) {
#ifdef _WIN64
  c.Rsp = value;
#else
  c.Esp = static_cast<DWORD>(value);
#endif
}
#endif
