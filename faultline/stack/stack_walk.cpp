#include "faultline/stack/stack_walk.h"

#include "faultline/stack/stack_scan.h"
#include "faultline/stack/unwind_dwarf.h"
#include "faultline/stack/unwind_x64.h"

namespace {

bool ReadWord(const TMemoryRead& read, uint64_t address, uint8_t wordSize, uint64_t& value) {
  value = 0;
  return read(address, &value, wordSize);  // little-endian: the low bytes first
}

// A return address must follow a call: a frame found by a guess (the frame-pointer chain) or a
// leaf's return address that does not is no frame.
bool AfterACall(uint64_t address, const TMemoryRead& code, uint8_t wordSize) {
  uint64_t target;
  return CallBefore(address, code, target, wordSize) != 0;
}

// Where the thread stopped in code that no table describes (a system call's stub, a leaf
// function written by hand): its return address at the stack pointer, when that follows a call.
bool UnwindLeaf(TUnwindRegisters& regs, uint8_t wordSize, const TUnwindMemory& memory) {
  uint64_t ret;
  if (!ReadWord(memory.Stack, regs.Sp(), wordSize, ret) || !AfterACall(ret, memory.Code, wordSize)) return false;
  regs.Ip = ret;
  regs.Sp() += wordSize;
  return true;
}

bool UnwindX64(TUnwindRegisters& regs, bool topFrame, const TUnwindMemory& memory, const TUnwindModule* module) {
  // A return address points after its call: the call's own byte may be the last of its function.
  const uint64_t lookup = topFrame ? regs.Ip : regs.Ip - 1;
  TX64Function f;
  if (module && module->FunctionTableSize &&
      FindX64Function(module->Base, module->FunctionTableRva, module->FunctionTableSize,
                      static_cast<uint32_t>(lookup - module->Base), memory.Code, f))
    return UnwindX64Frame(regs, module->Base, f, memory, topFrame);
  // No entry. Where the thread stopped, that is a leaf function (or a call through a wild
  // pointer): its return address is at RSP. A return address without an entry is code without
  // tables (generated code, a module built without them): the walk ends there.
  return topFrame && UnwindLeaf(regs, 8, memory);
}

bool UnwindX86(TUnwindRegisters& regs, bool topFrame, const TUnwindMemory& memory, const TUnwindModule* module,
               bool* callerExact) {
  const bool described = module && module->EhFrame && !module->EhFrame->Empty();
  if (described && module->EhFrame->Unwind(regs, memory, topFrame, callerExact)) return true;
  if (topFrame && UnwindLeaf(regs, 4, memory)) return true;
  // Code of a module with no call-frame information at all: the frame-pointer chain, trusted only
  // as far as each return address it gives follows a call. In a module that has the information,
  // code it leaves out keeps no promise about its frame pointer: the walk ends there.
  if (described) return false;
  TUnwindRegisters next = regs;
  if (!UnwindFramePointer32(next, memory) || !AfterACall(next.Ip, memory.Code, 4)) return false;
  regs = next;
  return true;
}

}  // namespace

bool ReadUnwindModule(uint64_t base, const TMemoryRead& code, TUnwindModule& module) {
  TImageFacts facts;
  if (!ReadImageFacts(base, code, facts)) return false;
  module = TUnwindModule{};
  module.Base = base;
  module.Is64 = facts.Is64;
  uint32_t header = 0, imageSize = 0;
  if (!code(base + 60, &header, 4) || !code(base + header + 24 + 56, &imageSize, 4)) return false;
  module.End = base + imageSize;
  if (facts.Is64) {
    if (!ReadX64FunctionTable(base, code, module.FunctionTableRva, module.FunctionTableSize))
      module.FunctionTableRva = module.FunctionTableSize = 0;
  } else {
    uint64_t address;
    uint32_t size;
    if (FindEhFrame(base, code, address, size)) module.EhFrame = std::make_shared<const TEhFrameIndex>(address, size, code);
  }
  return true;
}

bool UnwindOneFrame(TUnwindRegisters& regs, bool topFrame, uint8_t wordSize, const TUnwindMemory& memory,
                    const TFindUnwindModule& find, bool* callerExact) {
  if (callerExact) *callerExact = false;
  const TUnwindModule* module = find(topFrame ? regs.Ip : regs.Ip - 1);
  TUnwindRegisters next = regs;
  const bool unwound = wordSize == 8 ? UnwindX64(next, topFrame, memory, module)
                                     : UnwindX86(next, topFrame, memory, module, callerExact);
  // A frame must lie above the one it was called from.
  if (!unwound || next.Sp() <= regs.Sp() || next.Ip == 0) return false;
  regs = next;
  return true;
}

TStackWalk WalkStack(const TUnwindRegisters& start, uint8_t wordSize, uint64_t stackTop, const TUnwindMemory& memory,
                     const TFindUnwindModule& find, size_t maxFrames) {
  TStackWalk walk;
  walk.Stop = start;
  TUnwindRegisters& regs = walk.Stop;
  // The top frame's place is exact, as is the caller of a frame the system made for a signal.
  for (bool exact = true; walk.ReturnAddresses.size() < maxFrames;) {
    if (regs.Ip == 0 || regs.Sp() == 0 || regs.Sp() >= stackTop) break;
    TUnwindRegisters next = regs;
    // A frame that would leave the stack is not followed: the scan goes on from the last frame
    // that was sound, so nothing above it is lost.
    if (!UnwindOneFrame(next, exact, wordSize, memory, find, &exact) || next.Sp() >= stackTop) break;
    regs = next;
    walk.ReturnAddresses.push_back(regs.Ip);
  }
  return walk;
}
