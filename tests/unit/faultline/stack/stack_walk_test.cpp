// The walk's own rules, on hand-made stacks of code that no table describes: the frame-pointer
// chain of 32-bit code, the leaf rule where a thread stopped, and where a walk must end (a return
// address that follows no call, a frame that does not move up the stack, the top of the stack, a
// frame of a module whose tables leave it out). The readers of the tables themselves are judged
// in their own tests.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "faultline/stack/stack_walk.h"

namespace {

constexpr uint64_t CodeBase = 0x00401000;
constexpr uint64_t StackBase = 0x00100000;
constexpr uint64_t StackSize = 0x1000;

struct TFixture {
  std::vector<uint8_t> Code = std::vector<uint8_t>(0x1000, 0x90);
  std::vector<uint8_t> Stack = std::vector<uint8_t>(StackSize, 0);
  uint8_t WordSize = 4;
  TUnwindModule Module;  // no tables

  TFixture() { Module.Base = CodeBase - 0x1000, Module.End = CodeBase + 0x1000; }

  // A call (call rel32 to the start of the code) ending at offset: the return address after it.
  uint64_t CallEndingAt(uint32_t offset) {
    const int32_t rel = -static_cast<int32_t>(offset);
    Code[offset - 5] = 0xE8;
    std::memcpy(&Code[offset - 4], &rel, 4);
    return CodeBase + offset;
  }
  void Put(uint64_t address, uint64_t value) { std::memcpy(&Stack[address - StackBase], &value, WordSize); }

  TUnwindMemory Memory() const {
    auto region = [](const std::vector<uint8_t>& bytes, uint64_t base) {
      return [&bytes, base](uint64_t address, void* buffer, size_t size) {
        if (address < base || address - base > bytes.size() || size > bytes.size() - (address - base)) return false;
        std::memcpy(buffer, bytes.data() + (address - base), size);
        return true;
      };
    };
    return TUnwindMemory{region(Stack, StackBase), region(Code, CodeBase)};
  }
  TStackWalk Walk(const TUnwindRegisters& start, size_t maxFrames = MaxWalkedFrames) const {
    return WalkStack(start, WordSize, StackBase + StackSize, Memory(),
                     [this](uint64_t a) { return a >= Module.Base && a < Module.End ? &Module : nullptr; }, maxFrames);
  }
};

TUnwindRegisters At(uint64_t ip, uint64_t sp, uint64_t fp = 0) {
  TUnwindRegisters r;
  r.Ip = ip;
  r.Sp() = sp;
  r.Fp() = fp;
  return r;
}

// Three frames chained by EBP: [EBP] the caller's EBP, [EBP+4] the return address.
TEST(StackWalk, FramePointerChainOfCodeWithoutTables) {
  TFixture f;
  const uint64_t r1 = f.CallEndingAt(0x100), r2 = f.CallEndingAt(0x200), r3 = f.CallEndingAt(0x300);
  const uint64_t e1 = StackBase + 0x40, e2 = StackBase + 0x80, e3 = StackBase + 0xC0;
  f.Put(e1, e2), f.Put(e1 + 4, r1);
  f.Put(e2, e3), f.Put(e2 + 4, r2);
  f.Put(e3, 0), f.Put(e3 + 4, r3);
  const TStackWalk walk = f.Walk(At(CodeBase + 0x800, StackBase + 0x20, e1));
  EXPECT_EQ(walk.ReturnAddresses, (std::vector<uint64_t>{r1, r2, r3}));
  EXPECT_EQ(walk.Stop.Sp(), e3 + 8) << "the scan goes on above the last frame";
}

TEST(StackWalk, EndsWhereAFrameCannotBeTrusted) {
  struct TCase {
    const char* Name;
    bool ReturnAfterCall;  // the second frame's return address follows a call
    bool Loop;             // the second frame's EBP points back at the first (a third frame would lie below it)
    size_t MaxFrames;
    size_t Expected;
  };
  for (const TCase& c : {TCase{"return address after no call", false, false, MaxWalkedFrames, 1},
                         TCase{"frame pointer back down the stack", true, true, MaxWalkedFrames, 2},
                         TCase{"frame limit", true, false, 1, 1}, TCase{"sound chain", true, false, MaxWalkedFrames, 2}}) {
    SCOPED_TRACE(c.Name);
    TFixture f;
    const uint64_t e1 = StackBase + 0x40, e2 = StackBase + 0x80;
    f.Put(e1, e2), f.Put(e1 + 4, f.CallEndingAt(0x100));
    f.Put(e2, c.Loop ? e1 : 0), f.Put(e2 + 4, c.ReturnAfterCall ? f.CallEndingAt(0x200) : CodeBase + 0x200);
    const TStackWalk walk = f.Walk(At(CodeBase + 0x800, StackBase + 0x20, e1), c.MaxFrames);
    EXPECT_EQ(walk.ReturnAddresses.size(), c.Expected);
  }
}

// Where the thread stopped in undescribed code, its return address may be at the stack pointer;
// further up, code without tables in a 64-bit module (or outside every module) ends the walk.
TEST(StackWalk, LeafRuleOnlyWhereTheThreadStopped) {
  TFixture f;
  f.WordSize = 8;
  f.Module.Is64 = true;
  const uint64_t ret = f.CallEndingAt(0x100);
  f.Put(StackBase + 0x20, ret);
  f.Put(StackBase + 0x28, f.CallEndingAt(0x200));
  const TStackWalk walk = f.Walk(At(CodeBase + 0x800, StackBase + 0x20));
  EXPECT_EQ(walk.ReturnAddresses, std::vector<uint64_t>{ret});
  EXPECT_EQ(walk.Stop.Sp(), StackBase + 0x28);

  // The word at the stack pointer follows no call: no frame at all.
  TFixture g;
  g.WordSize = 8;
  g.Put(StackBase + 0x20, CodeBase + 0x300);
  EXPECT_TRUE(g.Walk(At(CodeBase + 0x800, StackBase + 0x20)).ReturnAddresses.empty());
}

TEST(StackWalk, StopsAtTheTopOfTheStack) {
  TFixture f;
  const uint64_t e1 = StackBase + StackSize - 8;
  f.Put(e1, 0), f.Put(e1 + 4, f.CallEndingAt(0x100));
  // The caller's frame would begin at the top: not followed.
  EXPECT_TRUE(f.Walk(At(CodeBase + 0x800, StackBase + 0x20, e1)).ReturnAddresses.empty());
}

}  // namespace
