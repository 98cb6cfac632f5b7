// The x86-64 unwinder on hand-made images and stacks, and on the tables of real MinGW programs.
// Every test builds the stack the way the machine would: a caller's registers, a call, then the
// function's own instructions carried out one by one (pushes, allocations, the frame register,
// saves, and in epilogues the releases and pops). Wherever the thread is stopped, unwinding that
// frame must give back exactly the caller's registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "faultline/stack/unwind_x64.h"

namespace {

constexpr uint64_t Base = 0x140000000;
constexpr uint64_t CallerSp = 0x7FF000;
constexpr int Rbx = 3, Rbp = 5, Rsi = 6, Rdi = 7, R12 = 12;

// The caller's registers, all different, and its return address.
TUnwindRegisters CallerState() {
  TUnwindRegisters r;
  r.Ip = 0x140777700;
  for (int i = 0; i < 16; ++i) r.R[i] = 0xC0DE000000 + 0x1000 * i;
  r.Sp() = CallerSp;
  return r;
}

std::string Describe(const TUnwindRegisters& r) {
  std::ostringstream os;
  os << std::hex << "ip " << r.Ip;
  for (int i = 0; i < 16; ++i) os << " r" << std::dec << i << std::hex << "=" << r.R[i];
  return os.str();
}

void ExpectCaller(const TUnwindRegisters& r, const std::string& where) {
  EXPECT_EQ(Describe(r), Describe(CallerState())) << where;
}

// An image at Base (reads beyond it fail) and a stack of words (reads of other addresses fail).
struct TMachine {
  std::shared_ptr<std::vector<uint8_t>> Image;  // shared by copies: the real images are large
  std::map<uint64_t, uint64_t> Words;
  TUnwindRegisters Regs = CallerState();
  std::set<int> Saved;  // registers the function has saved, so it may change them
  uint64_t CodeBase = Base;

  explicit TMachine(std::shared_ptr<std::vector<uint8_t>> image = nullptr)
      : Image(image ? image : std::make_shared<std::vector<uint8_t>>(0x4000, 0xCC)) {}

  void Put(uint64_t rva, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) std::memcpy(&(*Image)[rva], bytes.data(), bytes.size());
  }
  void Put32(uint64_t rva, uint32_t v) { Put(rva, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  void Entry(uint64_t rva, uint32_t begin, uint32_t end, uint32_t info) {
    Put32(rva, begin);
    Put32(rva + 4, end);
    Put32(rva + 8, info);
  }

  // The machine's own steps.
  void Call() { PushValue(Regs.Ip); }
  void PushValue(uint64_t v) {
    Regs.Sp() -= 8;
    Words[Regs.Sp()] = v;
  }
  void Push(int reg) {
    PushValue(Regs.R[reg]);
    Saved.insert(reg);
  }
  void Pop(int reg) {
    Regs.R[reg] = Words.at(Regs.Sp());
    Regs.Sp() += 8;
  }
  void Store(int reg, int64_t disp) {  // mov [rsp + disp], reg
    Words[Regs.Sp() + disp] = Regs.R[reg];
    Saved.insert(reg);
  }
  void Load(int reg, int base, int64_t disp) { Regs.R[reg] = Words.at(Regs.R[base] + disp); }
  // The function body: every register it saved now holds its own values.
  void Clobber(int except = -1) {
    for (int reg : Saved)
      if (reg != except) Regs.R[reg] = 0xBAD00 + reg;
  }

  TUnwindMemory Memory() const {
    TUnwindMemory m;
    m.Stack = [this](uint64_t a, void* b, size_t n) {
      auto it = Words.find(a);
      if (n != 8 || it == Words.end()) return false;
      std::memcpy(b, &it->second, 8);
      return true;
    };
    m.Code = [image = Image, base = CodeBase](uint64_t a, void* b, size_t n) {
      if (a < base || a - base > image->size() || n > image->size() - (a - base)) return false;
      std::memcpy(b, image->data() + (a - base), n);
      return true;
    };
    return m;
  }
  bool Unwind(const TX64Function& f, bool top, TUnwindRegisters& out) const {
    out = Regs;
    return UnwindX64Frame(out, CodeBase, f, Memory(), top);
  }
};

// ---------------------------------------------------------------------------------------------
// Prologues, with the thread stopped at every instruction boundary of the prologue, in the body
// and after a variable allocation.

// One prologue instruction: the offset just after it, and what it does.
struct TStep {
  uint8_t End;
  enum { Push, Sub, Frame, Store } Kind;
  int Reg;
  int64_t Value;
};

struct TPrologueCase {
  const char* Name;
  std::vector<TStep> Steps;
  std::vector<uint8_t> Info;  // the unwind information a compiler emits for them
  int FrameRegister;          // -1: none
  bool VariableAllocation;    // the body moves RSP further; only a frame register finds the frame
};

const TPrologueCase PrologueCases[] = {
    {"home slot save, pushes, large allocation, frame register with offset, late save",
     // mov [rsp+8],rbx; push rbp; push r12; sub rsp,0x100; lea rbp,[rsp+0x20]; mov [rsp+0x30],rsi
     {{5, TStep::Store, Rbx, 8}, {6, TStep::Push, Rbp, 0}, {8, TStep::Push, R12, 0}, {15, TStep::Sub, 0, 0x100},
      {20, TStep::Frame, Rbp, 0x20}, {25, TStep::Store, Rsi, 0x30}},
     {0x01, 25, 9, 0x25,                    // version 1, prologue 25 bytes, 9 slots, rbp + 2*16
      25, 0x64, 0x06, 0x00,                 // save rsi at frame + 6*8
      20, 0x03,                             // set the frame register
      15, 0x01, 0x20, 0x00,                 // allocate 0x20*8
      8, 0xC0, 6, 0x50,                     // push r12, push rbp
      5, 0x34, 0x23, 0x00, 0x00, 0x00},     // save rbx at frame + 0x23*8 (its home slot); padding
     Rbp, true},
    {"GCC -O0: the frame register set before the allocation",
     // push rbp; mov rbp,rsp; sub rsp,0x30
     {{1, TStep::Push, Rbp, 0}, {4, TStep::Frame, Rbp, 0}, {8, TStep::Sub, 0, 0x30}},
     {0x01, 8, 3, 0x05, 8, 0x52, 4, 0x03, 1, 0x50, 0, 0},
     Rbp, true},
    {"pushes and a small allocation",
     // push rdi; push rsi; push rbx; sub rsp,0x20
     {{1, TStep::Push, Rdi, 0}, {2, TStep::Push, Rsi, 0}, {3, TStep::Push, Rbx, 0}, {7, TStep::Sub, 0, 0x20}},
     {0x01, 7, 4, 0x00, 7, 0x32, 3, 0x30, 2, 0x60, 1, 0x70},
     -1, false},
    {"allocation with a 32-bit size, a far save",
     // sub rsp,0x12340; mov [rsp+0x12000],r12
     {{7, TStep::Sub, 0, 0x12340}, {15, TStep::Store, R12, 0x12000}},
     {0x01, 15, 6, 0x00, 15, 0xC5, 0x00, 0x20, 0x01, 0x00,  // save r12 at frame + 0x00012000
      7, 0x11, 0x40, 0x23, 0x01, 0x00},                      // allocate 0x00012340
     -1, false},
    {"version 2 with an epilogue description before the codes",
     // push rbx; sub rsp,0x20; one epilogue of 5 bytes at the end (a single slot)
     {{1, TStep::Push, Rbx, 0}, {5, TStep::Sub, 0, 0x20}},
     {0x02, 5, 3, 0x00, 0x05, 0x16, 5, 0x32, 1, 0x30, 0, 0},
     -1, false},
};

// The machine with the first `done` steps of c carried out after the call.
TMachine RunPrologue(const TPrologueCase& c, size_t done) {
  TMachine m;
  m.Put(0x3000, c.Info);
  m.Call();
  bool frameSet = false;
  for (size_t i = 0; i < done; ++i) {
    const TStep& s = c.Steps[i];
    if (s.Kind == TStep::Push) m.Push(s.Reg);
    if (s.Kind == TStep::Sub) m.Regs.Sp() -= s.Value;
    if (s.Kind == TStep::Store) m.Store(s.Reg, s.Value);
    if (s.Kind == TStep::Frame) {
      m.Regs.R[s.Reg] = m.Regs.Sp() + s.Value;
      frameSet = true;
    }
  }
  m.Clobber(frameSet ? c.FrameRegister : -1);
  return m;
}

TEST(UnwindX64, PrologueUndoneWhereverTheThreadStopped) {
  const TX64Function f{0x1000, 0x1100, 0x3000};
  for (const TPrologueCase& c : PrologueCases) {
    for (size_t done = 0; done <= c.Steps.size(); ++done) {
      TMachine m = RunPrologue(c, done);
      m.Regs.Ip = Base + f.Begin + (done ? c.Steps[done - 1].End : 0);
      TUnwindRegisters r;
      ASSERT_TRUE(m.Unwind(f, true, r)) << c.Name << ", " << done << " steps";
      ExpectCaller(r, std::string(c.Name) + ", stopped after " + std::to_string(done) + " steps");
    }
    // A return address in the body; with a frame register also after RSP moved on.
    TMachine m = RunPrologue(c, c.Steps.size());
    m.Regs.Ip = Base + 0x1080;
    if (c.VariableAllocation) m.Regs.Sp() -= 0x240;
    TUnwindRegisters r;
    ASSERT_TRUE(m.Unwind(f, false, r)) << c.Name;
    ExpectCaller(r, std::string(c.Name) + ", return address");
    ASSERT_TRUE(m.Unwind(f, true, r)) << c.Name;
    ExpectCaller(r, std::string(c.Name) + ", stopped in the body");
  }
}

// ---------------------------------------------------------------------------------------------
// Epilogues: the thread stopped at each of their instructions.

TEST(UnwindX64, EpilogueCarriedOutInsteadOfTheCodes) {
  const TPrologueCase& c = PrologueCases[0];
  const TX64Function f{0x1000, 0x1100, 0x3000};
  // mov rbx,[rbp+0xf8]; mov rsi,[rbp+0x10]; lea rsp,[rbp+0xe0]; pop r12; pop rbp; ret
  const std::vector<std::vector<uint8_t>> epilogue = {{0x48, 0x8B, 0x9D, 0xF8, 0, 0, 0}, {0x48, 0x8B, 0x75, 0x10},
                                                      {0x48, 0x8D, 0xA5, 0xE0, 0, 0, 0}, {0x41, 0x5C}, {0x5D}, {0xC3}};
  for (size_t done = 0; done < epilogue.size(); ++done) {
    TMachine m = RunPrologue(c, c.Steps.size());
    m.Regs.Sp() -= 0x40;  // a variable allocation the epilogue releases with lea
    uint64_t at = 0x1060, stop = 0;
    for (size_t i = 0; i < epilogue.size(); ++i) {
      if (i == done) stop = at;
      m.Put(at, epilogue[i]);
      at += epilogue[i].size();
    }
    for (size_t i = 0; i < done; ++i) {
      if (i == 0) m.Load(Rbx, Rbp, 0xF8);
      if (i == 1) m.Load(Rsi, Rbp, 0x10);
      if (i == 2) m.Regs.Sp() = m.Regs.R[Rbp] + 0xE0;
      if (i == 3) m.Pop(R12);
      if (i == 4) m.Pop(Rbp);
    }
    m.Regs.Ip = Base + stop;
    TUnwindRegisters r;
    ASSERT_TRUE(m.Unwind(f, true, r)) << done;
    ExpectCaller(r, "stopped after " + std::to_string(done) + " epilogue instructions");
  }
}

// The last instruction of an epilogue, and instructions that look alike but are not one. The
// function pushes rbx and allocates 0x20; where the row is an epilogue the thread stands at its
// end (all released), otherwise in the body with the whole frame.
TEST(UnwindX64, WhatEndsAnEpilogue) {
  struct TRow {
    const char* Name;
    std::vector<uint8_t> Bytes;  // at rva 0x1040 of a function [0x1000, 0x1100)
    bool Epilogue;
  } rows[] = {
      {"ret", {0xC3}, true},
      {"rep ret", {0xF3, 0xC3}, true},
      {"jmp rel32 out of the function", {0xE9, 0x00, 0x10, 0x00, 0x00}, true},
      {"jmp rel8 backwards out of the function", {0xEB, 0x80}, true},
      {"jmp [rip+disp32]", {0xFF, 0x25, 0x10, 0x00, 0x00, 0x00}, true},
      {"rex.W jmp [rip+disp32]", {0x48, 0xFF, 0x25, 0x10, 0x00, 0x00, 0x00}, true},
      {"jmp rel32 inside the function", {0xE9, 0x10, 0x00, 0x00, 0x00}, false},
      {"jmp rel8 inside the function", {0xEB, 0x10}, false},
      {"jmp rax", {0xFF, 0xE0}, false},
      {"call [rip+disp32]", {0xFF, 0x15, 0x10, 0x00, 0x00, 0x00}, false},
      {"pop rsp; ret", {0x5C, 0xC3}, false},
      {"add rsp,-8; ret", {0x48, 0x83, 0xC4, 0xF8, 0xC3}, false},
      {"lea rsp through a register that is not the frame register", {0x48, 0x8D, 0x63, 0x08, 0xC3}, false},
  };
  const TX64Function f{0x1000, 0x1100, 0x3000};
  for (const TRow& row : rows) {
    TMachine m;
    m.Put(0x3000, {0x01, 5, 2, 0x00, 5, 0x32, 1, 0x30});
    m.Put(0x1040, row.Bytes);
    m.Call();
    m.Push(Rbx);
    m.Regs.Sp() -= 0x20;
    m.Clobber();
    if (row.Epilogue) {
      m.Regs.Sp() += 0x20;
      m.Pop(Rbx);
    }
    m.Regs.Ip = Base + 0x1040;
    TUnwindRegisters r;
    ASSERT_TRUE(m.Unwind(f, true, r)) << row.Name;
    ExpectCaller(r, row.Name);
  }
}

// ---------------------------------------------------------------------------------------------
// Machine frames, chained and shared information.

TEST(UnwindX64, MachineFrameGivesTheInterruptedIpAndSp) {
  for (bool errorCode : {false, true}) {
    TMachine m;
    // The handler: the processor pushed its frame, then sub rsp,0x28.
    m.Put(0x3000, {0x01, 4, 2, 0x00, 4, 0x42, 0, uint8_t(errorCode ? 0x1A : 0x0A)});
    const uint64_t interruptedSp = 0x600010, interruptedIp = 0x140123456;
    for (uint64_t v : {uint64_t{0x2B}, interruptedSp, uint64_t{0x246}, uint64_t{0x33}, interruptedIp})
      m.PushValue(v);  // SS, RSP, RFLAGS, CS, RIP
    if (errorCode) m.PushValue(0xE);
    m.Regs.Sp() -= 0x28;
    m.Regs.Ip = Base + 0x1010;
    TUnwindRegisters r;
    ASSERT_TRUE(m.Unwind({0x1000, 0x1100, 0x3000}, false, r)) << errorCode;
    TUnwindRegisters expected = CallerState();
    expected.Ip = interruptedIp;
    expected.Sp() = interruptedSp;
    EXPECT_EQ(Describe(r), Describe(expected)) << "error code " << errorCode;
  }
}

// A function [0x1000, 0x1040) (push rbx; push rsi; sub rsp,0x20) with a fragment placed apart at
// [0x1600, 0x1620) that first saves rdi into the fixed allocation (mov [rsp+0x10],rdi): its
// information is chained to the function's. A second fragment [0x1700, 0x1720) shares the function's
// information through the table entry.
TEST(UnwindX64, ChainedAndSharedInformation) {
  const TX64Function fragment{0x1600, 0x1620, 0x3100}, shared{0x1700, 0x1720, 0x2000 | 1};
  for (int stop : {0, 5, 8}) {
    for (bool inFragment : {true, false}) {
      const TX64Function& f = inFragment ? fragment : shared;
      TMachine m;
      m.Put(0x3000, {0x01, 6, 3, 0x00, 6, 0x32, 2, 0x60, 1, 0x30, 0, 0});
      m.Put(0x3100, {0x01 | 4 << 3, 5, 2, 0x00, 5, 0x74, 0x02, 0x00});  // save rdi at frame + 2*8; chained
      m.Entry(0x3108, 0x1000, 0x1040, 0x3000);
      m.Entry(0x2000, 0x1000, 0x1040, 0x3000);
      m.Call();
      m.Push(Rbx);
      m.Push(Rsi);
      m.Regs.Sp() -= 0x20;
      if (inFragment && stop >= 5) m.Store(Rdi, 0x10);
      m.Clobber();
      m.Regs.Ip = Base + f.Begin + stop;
      TUnwindRegisters r;
      ASSERT_TRUE(m.Unwind(f, true, r)) << f.Begin << "+" << stop;
      ExpectCaller(r, "stopped at " + std::to_string(f.Begin) + "+" + std::to_string(stop));
      if (stop == 8) {
        ASSERT_TRUE(m.Unwind(f, false, r));
        ExpectCaller(r, "return address in " + std::to_string(f.Begin));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged information ends the unwind, registers untouched.

TEST(UnwindX64, DamagedInformationIsRefused) {
  struct TRow {
    const char* Name;
    std::vector<uint8_t> Info;  // at rva 0x3000
    uint32_t InfoRva = 0x3000;
  } rows[] = {
      {"version 0", {0x00, 0, 0, 0}},
      {"version 3", {0x03, 0, 0, 0}},
      {"an allocation whose size slot lies past the count", {0x01, 4, 1, 0, 4, 0x01, 0x20, 0x00}},
      {"a far save with only two of its three slots", {0x01, 4, 2, 0, 4, 0x35, 0x10, 0x00}},
      {"an unknown operation", {0x01, 4, 2, 0, 4, 0x0B, 0, 0}},
      {"a large allocation of an unknown form", {0x01, 4, 3, 0, 4, 0x21, 1, 0, 0, 0, 0, 0}},
      {"a frame register set without one named", {0x01, 4, 1, 0, 4, 0x03, 0, 0}},
      {"RSP pushed", {0x01, 4, 1, 0, 1, 0x40, 0, 0}},
      {"a machine frame of an unknown form", {0x01, 4, 1, 0, 0, 0x2A, 0, 0}},
      {"a handler and a chain at once", {0x01 | 5 << 3, 0, 0, 0, 0x00, 0x10, 0, 0, 0x40, 0x10, 0, 0, 0, 0x30, 0, 0}},
      {"a chain that leads back to itself",
       {0x01 | 4 << 3, 0, 0, 0, 0x00, 0x10, 0, 0, 0x00, 0x11, 0, 0, 0, 0x30, 0, 0}},
      {"codes that run past the image", {0x01, 0, 200, 0}, 0x3FF0},
      {"information outside the image", {}, 0x7FFF0000},
  };
  for (const TRow& row : rows) {
    TMachine m;
    if (row.InfoRva < m.Image->size()) m.Put(row.InfoRva, row.Info);
    m.Call();
    m.Regs.Sp() -= 0x20;
    m.Regs.Ip = Base + 0x1010;
    for (bool top : {false, true}) {
      TUnwindRegisters r;
      EXPECT_FALSE(m.Unwind({0x1000, 0x1100, row.InfoRva}, top, r)) << row.Name;
      EXPECT_EQ(Describe(r), Describe(m.Regs)) << row.Name;
    }
  }
}

TEST(UnwindX64, UnreadableStackOrAForeignIpIsRefused) {
  TMachine m;
  m.Put(0x3000, {0x01, 5, 2, 0x00, 5, 0x32, 1, 0x30});  // push rbx; sub rsp,0x20
  m.Call();
  m.Push(Rbx);
  m.Regs.Sp() -= 0x20;
  m.Regs.Ip = Base + 0x1010;
  TUnwindRegisters r;
  ASSERT_TRUE(m.Unwind({0x1000, 0x1100, 0x3000}, true, r));
  // The saved rbx lost: no unwind.
  TMachine lost = m;
  lost.Words.erase(CallerSp - 16);
  EXPECT_FALSE(lost.Unwind({0x1000, 0x1100, 0x3000}, true, r));
  EXPECT_EQ(Describe(r), Describe(lost.Regs));
  // Where the thread stopped must be inside the function.
  m.Regs.Ip = Base + 0x1100;
  EXPECT_FALSE(m.Unwind({0x1000, 0x1100, 0x3000}, true, r));
  EXPECT_FALSE(m.Unwind({0x1100, 0x1100, 0x3000}, false, r));
}

// ---------------------------------------------------------------------------------------------
// The headers and the function table.

// PE32+ headers at Base with the exception directory at (rva, size).
void PutHeaders(TMachine& m, uint32_t rva, uint32_t size) {
  m.Put(0, {'M', 'Z'});
  m.Put32(0x3C, 0x80);
  m.Put(0x80, {'P', 'E', 0, 0, 0x64, 0x86});
  m.Put(0x80 + 20, {0xF0, 0x00});
  m.Put(0x98, {0x0B, 0x02});
  m.Put32(0x98 + 56, static_cast<uint32_t>(m.Image->size()));
  m.Put32(0x98 + 108, 16);
  m.Put32(0x98 + 136, rva);
  m.Put32(0x98 + 140, size);
}

TEST(UnwindX64, FunctionTableFromTheHeaders) {
  struct TRow {
    const char* Name;
    uint64_t At;
    std::vector<uint8_t> Bytes;
    bool Found;
  } rows[] = {
      {"PE32+ for x86-64", 0, {}, true},
      {"a PE32 image", 0x98, {0x0B, 0x01}, false},
      {"another machine", 0x84, {0x4C, 0x01}, false},
      {"no table", 0x98 + 136, {0, 0, 0, 0}, false},
      {"a table larger than the image", 0x98 + 140, {0, 0, 1, 0}, false},
      {"too few data directories", 0x98 + 108, {3, 0, 0, 0}, false},
      {"no MZ", 0, {'Z', 'M'}, false},
  };
  for (const TRow& row : rows) {
    TMachine m;
    PutHeaders(m, 0x2000, 0x24);
    m.Put(row.At, row.Bytes);
    uint32_t rva = 0, size = 0;
    EXPECT_EQ(ReadX64FunctionTable(Base, m.Memory().Code, rva, size), row.Found) << row.Name;
    if (row.Found) {
      EXPECT_EQ(rva, 0x2000u);
      EXPECT_EQ(size, 0x24u);
    }
  }
}

TEST(UnwindX64, FunctionLookup) {
  TMachine m;
  m.Entry(0x2000, 0x1000, 0x1010, 0x3000);
  m.Entry(0x200C, 0x1010, 0x1080, 0x3004);
  m.Entry(0x2018, 0x1100, 0x1101, 0x3008);
  struct TRow {
    uint32_t Rva;
    uint32_t Begin;  // 0: none
  } rows[] = {{0x0FFF, 0}, {0x1000, 0x1000}, {0x100F, 0x1000}, {0x1010, 0x1010}, {0x107F, 0x1010},
              {0x1080, 0},      {0x1100, 0x1100}, {0x1101, 0},      {0xFFFFFFFF, 0}};
  for (const TRow& row : rows) {
    TX64Function f;
    EXPECT_EQ(FindX64Function(Base, 0x2000, 0x24, row.Rva, m.Memory().Code, f), row.Begin != 0) << row.Rva;
    if (row.Begin) {
      EXPECT_EQ(f.Begin, row.Begin);
    }
  }
  // A table running past the image cannot be searched.
  TX64Function f;
  EXPECT_FALSE(FindX64Function(Base, 0x2000, 0x100000, 0x1010, m.Memory().Code, f));
  // Garbage: the search ends, and what it finds covers the address.
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < 0x400; i += 4) {
    seed = seed * 1103515245 + 12345;
    m.Put32(0x2000 + i, seed % 0x3000);
  }
  for (uint32_t rva = 0; rva < 0x3000; rva += 7) {
    if (FindX64Function(Base, 0x2000, 0x400, rva, m.Memory().Code, f)) {
      EXPECT_LE(f.Begin, rva);
      EXPECT_GT(f.End, rva);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Real programs: MinGW's x86-64 fixtures, judged by binutils. objdump -x interprets the function
// table and every unwind record; the stack each record describes is built from objdump's reading
// and must unwind to the caller from every point of the prologue and for a return address in the
// body. objdump -d lists the instructions: at every instruction of every epilogue (pops before a
// ret, with the release of the allocation before them), stacks built by carrying out objdump's
// instructions must unwind to the caller too.

std::string CommandOutput(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

std::string Hex(uint64_t v) {
  std::ostringstream os;
  os << std::hex << v;
  return os.str();
}

int RegisterNumber(const std::string& name) {
  static const char* names[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  for (int i = 0; i < 16; ++i)
    if (name == names[i]) return i;
  return -1;
}

// A PE file mapped the way the loader maps it: headers and sections at their RVAs.
bool MapImage(const std::string& path, std::vector<uint8_t>& image, uint64_t& imageBase) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&file](size_t at) { return at + 2 <= file.size() ? uint32_t(file[at] | file[at + 1] << 8) : 0u; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (file.size() < 0x40) return false;
  const size_t pe = u32(0x3C), optional = pe + 24;
  if (u32(pe) != 0x4550 || u16(optional) != 0x20B) return false;
  imageBase = u32(optional + 24) | uint64_t{u32(optional + 28)} << 32;
  image.assign(u32(optional + 56), 0);
  const size_t headers = std::min<size_t>({u32(optional + 60), file.size(), image.size()});
  std::memcpy(image.data(), file.data(), headers);
  const size_t sections = optional + u16(pe + 20);
  for (uint32_t i = 0; i < u16(pe + 6); ++i) {
    const size_t s = sections + 40 * i;
    const uint32_t rva = u32(s + 12), rawSize = u32(s + 16), raw = u32(s + 20);
    if (raw >= file.size() || rva >= image.size()) continue;
    const size_t n = std::min<size_t>({rawSize, file.size() - raw, image.size() - rva});
    std::memcpy(&image[rva], &file[raw], n);
  }
  return true;
}

// One unwind code as objdump words it.
struct TListedCode {
  uint32_t Pc;
  char Kind;  // 'p' push, 'a' allocation, 'f' frame register, 's' save, 'x' XMM save
  int Reg;
  uint32_t Value;
};

struct TListedRecord {
  uint32_t PrologSize = 0;
  int FrameRegister = -1;
  std::vector<TListedCode> Codes;
  bool Understood = true;
};

struct TListing {
  uint32_t TableRva = 0, TableSize = 0;
  std::vector<TX64Function> Functions;
  std::map<uint32_t, TListedRecord> Records;  // by RVA
};

TListing ReadListing(const std::string& text, uint64_t imageBase) {
  TListing l;
  std::istringstream in(text);
  std::string line;
  enum { Other, Table, Records } section = Other;
  TListedRecord* record = nullptr;
  while (std::getline(in, line)) {
    unsigned long long a, b, c;
    unsigned x, y;
    char name[32];
    if (line.rfind("The Function Table", 0) == 0) {
      section = Table;
    } else if (line.rfind("Dump of .xdata", 0) == 0) {
      section = Records;
    } else if ((section == Table && line.empty()) || (section == Records && !line.empty() && !std::isspace(line[0]))) {
      section = Other;
      record = nullptr;
    }
    if (std::sscanf(line.c_str(), "Entry 3 %llx %llx Exception Directory", &a, &b) == 2) {
      l.TableRva = uint32_t(a);
      l.TableSize = uint32_t(b);
    } else if (section == Table && std::sscanf(line.c_str(), " %llx:\t%llx %llx %llx", &a, &a, &b, &c) == 4) {
      l.Functions.push_back({uint32_t(a - imageBase), uint32_t(b - imageBase), uint32_t(c - imageBase)});
    } else if (section == Records && std::sscanf(line.c_str(), " %llx (rva: %llx):", &a, &b) == 2) {
      record = &l.Records[uint32_t(b)];
    } else if (!record || section != Records) {
      continue;
    } else if (std::sscanf(line.c_str(), " Nbr codes: %u, Prologue size: %x, Frame offset: %x, Frame reg: %31s", &x,
                           &y, &x, name) == 4) {
      record->PrologSize = y;
      record->FrameRegister = RegisterNumber(name);
    } else if (line.find("pc+0x") != std::string::npos) {
      const char* code = line.c_str() + line.find("pc+0x");
      if (std::sscanf(code, "pc+0x%x: push %31s", &x, name) == 2) {
        record->Codes.push_back({x, 'p', RegisterNumber(name), 0});
      } else if (std::sscanf(code, "pc+0x%x: alloc %*s area: rsp = rsp - 0x%x", &x, &y) == 2) {
        record->Codes.push_back({x, 'a', 0, y});
      } else if (std::sscanf(code, "pc+0x%x: FPReg: %31s = rsp + 0x%x", &x, name, &y) == 3) {
        record->Codes.push_back({x, 'f', RegisterNumber(name), y});
      } else if (std::sscanf(code, "pc+0x%x: save %31s at rsp + 0x%x", &x, name, &y) == 3) {
        const bool xmm = std::strncmp(name, "xmm", 3) == 0;
        record->Codes.push_back({x, xmm ? 'x' : 's', xmm ? 0 : RegisterNumber(name), y});
      } else {
        record->Understood = false;
      }
    }
  }
  return l;
}

// The machine after the call and the prologue instructions a record describes up to prologue
// offset `upTo`, the body then using every saved register.
TMachine RunListedPrologue(const TMachine& loaded, const TListedRecord& record, uint32_t upTo) {
  TMachine m = loaded;
  m.Call();
  bool frameSet = false;
  uint64_t frameOffset = 0;
  std::vector<TListedCode> saves;
  for (auto it = record.Codes.rbegin(); it != record.Codes.rend(); ++it) {
    if (it->Pc > upTo) continue;
    if (it->Kind == 'p') m.Push(it->Reg);
    if (it->Kind == 'a') m.Regs.Sp() -= it->Value;
    if (it->Kind == 'f') {
      m.Regs.R[it->Reg] = m.Regs.Sp() + it->Value;
      frameSet = true;
      frameOffset = it->Value;
    }
    if (it->Kind == 's') saves.push_back(*it);
  }
  // Saves count from the low end of the fixed allocation (where the frame register points less
  // its offset); the records that save stand in fragments of functions, all at offset 0.
  const uint64_t frame = frameSet ? m.Regs.R[record.FrameRegister] - frameOffset : m.Regs.Sp();
  for (const TListedCode& s : saves) {
    m.Words[frame + s.Value] = m.Regs.R[s.Reg];
    m.Saved.insert(s.Reg);
  }
  m.Clobber(frameSet ? record.FrameRegister : -1);
  return m;
}

// One instruction as objdump lists it.
struct TListedInstruction {
  uint64_t Address;
  std::string Text;
};

std::vector<TListedInstruction> ReadInstructions(const std::string& text) {
  std::vector<TListedInstruction> list;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const uint64_t address = std::strtoull(line.c_str(), &end, 16);
    const size_t tab = line.find('\t', colon + 2);
    if (end != line.c_str() + colon || tab == std::string::npos) continue;
    std::string t = line.substr(tab + 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    list.push_back({address, t});
  }
  return list;
}

TEST(UnwindX64, AgreesWithObjdumpOnRealPrograms) {
#ifndef TARN_OBJDUMP_PROGRAMS64
  GTEST_SKIP() << "no fixture programs configured";
#else
  if (CommandOutput("command -v x86_64-w64-mingw32-objdump").empty()) {
    GTEST_SKIP() << "x86_64-w64-mingw32-objdump missing";
  }
  std::vector<std::string> programs;
  std::stringstream list(TARN_OBJDUMP_PROGRAMS64);
  for (std::string p; std::getline(list, p, '|');)
    if (std::ifstream(p)) programs.push_back(p);
  if (programs.empty()) GTEST_SKIP() << "fixture programs not built (target fldata_fixtures)";
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    auto image = std::make_shared<std::vector<uint8_t>>();
    uint64_t imageBase = 0;
    ASSERT_TRUE(MapImage(program, *image, imageBase));
    TMachine loaded(image);
    loaded.CodeBase = imageBase;
    const TMemoryRead code = loaded.Memory().Code;
    const TListing listing =
        ReadListing(CommandOutput("x86_64-w64-mingw32-objdump -x '" + program + "'"), imageBase);
    ASSERT_FALSE(listing.Functions.empty());

    uint32_t tableRva = 0, tableSize = 0;
    ASSERT_TRUE(ReadX64FunctionTable(imageBase, code, tableRva, tableSize));
    EXPECT_EQ(tableRva, listing.TableRva);
    EXPECT_EQ(tableSize, listing.TableSize);

    std::map<uint32_t, const TX64Function*> byBegin;
    int judgedPrologues = 0, judgedEpilogues = 0;
    for (const TX64Function& listed : listing.Functions) {
      byBegin[listed.Begin] = &listed;
      for (uint32_t rva : {listed.Begin, listed.End - 1}) {
        TX64Function f;
        ASSERT_TRUE(FindX64Function(imageBase, tableRva, tableSize, rva, code, f)) << std::hex << rva;
        EXPECT_EQ(f.Begin, listed.Begin);
        EXPECT_EQ(f.End, listed.End);
        EXPECT_EQ(f.UnwindInfo, listed.UnwindInfo);
      }
      auto record = listing.Records.find(listed.UnwindInfo);
      ASSERT_NE(record, listing.Records.end()) << std::hex << listed.UnwindInfo;
      const TListedRecord& r = record->second;
      if (!r.Understood) continue;
      const std::string name = Hex(listed.Begin);
      TUnwindRegisters out;
      for (uint32_t k = 0; k < r.PrologSize && listed.Begin + k < listed.End; ++k) {
        TMachine m = RunListedPrologue(loaded, r, k);
        m.Regs.Ip = imageBase + listed.Begin + k;
        ASSERT_TRUE(m.Unwind(listed, true, out)) << name << "+" << k;
        ExpectCaller(out, "prologue of " + name + " at +" + std::to_string(k));
      }
      TMachine m = RunListedPrologue(loaded, r, 0xFF);
      m.Regs.Ip = imageBase + listed.Begin + r.PrologSize;
      ASSERT_TRUE(m.Unwind(listed, false, out)) << name;
      ExpectCaller(out, "return address in " + name);
      ++judgedPrologues;
    }

    // Epilogues: a ret, the pops before it, and an add rsp or lea rsp before them, all after the
    // prologue; judged where carrying them out from the body's stack reaches the return address.
    const std::vector<TListedInstruction> listed =
        ReadInstructions(CommandOutput("x86_64-w64-mingw32-objdump -d -M intel '" + program + "'"));
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].Text != "ret" && listed[i].Text != "repz ret") continue;
      const uint32_t retRva = uint32_t(listed[i].Address - imageBase);
      auto it = byBegin.upper_bound(retRva);
      if (it == byBegin.begin()) continue;
      const TX64Function& f = *std::prev(it)->second;
      const TListedRecord& r = listing.Records.at(f.UnwindInfo);
      if (retRva >= f.End || !r.Understood) continue;
      size_t first = i;
      while (first > 0 && listed[first - 1].Text.rfind("pop ", 0) == 0) --first;
      if (first > 0 && (listed[first - 1].Text.rfind("add    rsp,0x", 0) == 0 ||
                        listed[first - 1].Text.rfind("lea    rsp,[", 0) == 0))
        --first;
      if (listed[first].Address < imageBase + f.Begin + r.PrologSize) continue;
      // The machine at each instruction of the epilogue, objdump's instructions carried out.
      std::vector<TMachine> stops{RunListedPrologue(loaded, r, 0xFF)};
      bool consistent = true;
      for (size_t j = first; j < i && consistent; ++j) {
        TMachine m = stops.back();
        const std::string& t = listed[j].Text;
        unsigned long long v = 0;
        char reg[8] = {}, sign = '+';
        if (std::sscanf(t.c_str(), "add rsp,0x%llx", &v) == 1) {
          m.Regs.Sp() += v;
        } else if (std::sscanf(t.c_str(), "lea rsp,[%3[a-z0-9]%c0x%llx]", reg, &sign, &v) == 3 &&
                   RegisterNumber(reg) >= 0) {
          m.Regs.Sp() = m.Regs.R[RegisterNumber(reg)] + (sign == '-' ? 0 - v : v);
        } else {
          const int popped = RegisterNumber(t.substr(7));
          auto word = m.Words.find(m.Regs.Sp());
          consistent = popped >= 0 && word != m.Words.end();
          if (consistent) m.Pop(popped);
        }
        stops.push_back(m);
      }
      if (!consistent || stops.back().Regs.Sp() != CallerSp - 8) continue;
      for (size_t j = first; j <= i; ++j) {
        TMachine& m = stops[j - first];
        m.Regs.Ip = listed[j].Address;
        TUnwindRegisters out;
        ASSERT_TRUE(m.Unwind(f, true, out)) << Hex(listed[j].Address) << " " << listed[j].Text;
        ExpectCaller(out, "epilogue instruction at " + Hex(listed[j].Address) + ": " + listed[j].Text);
      }
      ++judgedEpilogues;
    }
    // The judges must have had something to judge.
    EXPECT_GT(judgedPrologues, 0);
    EXPECT_GT(judgedEpilogues, 0);
  }
#endif
}

}  // namespace
