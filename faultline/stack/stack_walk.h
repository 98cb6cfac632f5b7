#pragma once
// The exact walk of a stack, as a debugger does it: frame by frame with each module's unwind data
// (x86-64: the function table of the image; x86: the call-frame information of its .eh_frame;
// the frame-pointer chain for 32-bit code that has neither). The walk stops where no frame can be
// unwound soundly; what lies above that point is left to the stack scan. Portable: every byte
// comes through the readers, so a copied stack, or another process's, is walked the same way.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "faultline/stack/unwind.h"

class TEhFrameIndex;

// What a walk needs of the module an address lies in.
struct TUnwindModule {
  uint64_t Base = 0, End = 0;  // [Base, End): the image
  bool Is64 = false;
  uint32_t FunctionTableRva = 0, FunctionTableSize = 0;  // x86-64: the function table (.pdata)
  std::shared_ptr<const TEhFrameIndex> EhFrame;           // x86: its call-frame information, if any
};

// Reads what a walk needs from the headers of the image loaded at base. False when they are not
// those of an image.
bool ReadUnwindModule(uint64_t base, const TMemoryRead& code, TUnwindModule& module);

// The module holding an address; null outside every module.
using TFindUnwindModule = std::function<const TUnwindModule*(uint64_t address)>;

// At most this many frames are walked: a damaged chain must not loop.
constexpr size_t MaxWalkedFrames = 1024;

struct TStackWalk {
  // The return address of every frame walked, innermost first.
  std::vector<uint64_t> ReturnAddresses;
  // The registers of the last frame reached: where the scan of the rest of the stack begins.
  TUnwindRegisters Stop;
};

// Walks from `start` (the registers where the thread stopped: the top frame, whose Ip is not a
// return address) up to stackTop. wordSize 4: 32-bit code, 8: x86-64.
TStackWalk WalkStack(const TUnwindRegisters& start, uint8_t wordSize, uint64_t stackTop, const TUnwindMemory& memory,
                     const TFindUnwindModule& find, size_t maxFrames = MaxWalkedFrames);

// Unwinds the one frame at regs (as a walk does); false when it cannot be unwound soundly.
// topFrame: regs.Ip is an exact place, not a return address. callerExact (optional) receives
// whether the caller's Ip is exact too (the frame was made by the system for a signal).
bool UnwindOneFrame(TUnwindRegisters& regs, bool topFrame, uint8_t wordSize, const TUnwindMemory& memory,
                    const TFindUnwindModule& find, bool* callerExact = nullptr);
