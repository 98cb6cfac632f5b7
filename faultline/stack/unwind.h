#pragma once
// What the exact stack walk shares between its readers (one per unwind format): the registers of
// one frame and the two kinds of memory a frame is unwound from. Portable: the stack comes through
// a reader (the live stack, a copy of it, or another process's), the code and the modules' tables
// through another, so every reader is tested natively on hand-made tables and stacks.
#include <cstdint>

#include "faultline/lists/function_list.h"

// The registers of one frame. R is indexed by the number both formats give the general registers
// (the x86-64 unwind codes and the i386 DWARF numbering agree on the first eight): 0 AX, 1 CX,
// 2 DX, 3 BX, 4 SP, 5 BP, 6 SI, 7 DI, 8 to 15 R8 to R15 (x86-64 only). 32-bit values are kept
// zero-extended.
struct TUnwindRegisters {
  uint64_t Ip = 0;
  uint64_t R[16] = {};
  uint64_t& Sp() { return R[4]; }
  uint64_t& Fp() { return R[5]; }
  uint64_t Sp() const { return R[4]; }
  uint64_t Fp() const { return R[5]; }
};

constexpr int RegSp = 4;
constexpr int RegFp = 5;

struct TUnwindMemory {
  // Stack words and the registers saved among them.
  TMemoryRead Stack;
  // Code, the images' headers and their unwind tables.
  TMemoryRead Code;
};
