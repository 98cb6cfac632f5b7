#include "faultline/stack/unwind_x64.h"

namespace {

// Flags of an unwind information record.
constexpr uint8_t FlagExceptionHandler = 1;
constexpr uint8_t FlagTerminationHandler = 2;
constexpr uint8_t FlagChainInfo = 4;

// Operations of the unwind codes.
enum : uint8_t {
  OpPushNonvol = 0,
  OpAllocLarge = 1,
  OpAllocSmall = 2,
  OpSetFramePointer = 3,
  OpSaveNonvol = 4,
  OpSaveNonvolFar = 5,
  OpSix = 6,    // version 1: an old 64-bit XMM save; version 2: a description of an epilogue
  OpSeven = 7,  // version 1: the same XMM save with a 32-bit offset
  OpSaveXmm128 = 8,
  OpSaveXmm128Far = 9,
  OpPushMachineFrame = 10,
};

constexpr uint32_t EntrySize = 12;
// Chained records are followed this deep; a damaged chain (one that loops) ends there.
constexpr int MaxChainDepth = 32;
// Registers an epilogue may pop: there are eight non-volatile ones, so more is not an epilogue.
constexpr int MaxEpiloguePops = 16;

template <class T>
bool ReadLe(const TMemoryRead& read, uint64_t address, T& value) {
  uint8_t bytes[sizeof(T)];
  if (!read(address, bytes, sizeof bytes)) return false;
  value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return true;
}

bool ReadEntry(uint64_t address, const TMemoryRead& code, TX64Function& f) {
  return ReadLe(code, address, f.Begin) && ReadLe(code, address + 4, f.End) && ReadLe(code, address + 8, f.UnwindInfo);
}

// One decoded unwind code.
struct TCode {
  uint8_t Offset = 0;  // prologue offset just after the instruction it describes
  uint8_t Op = 0;
  uint8_t Info = 0;    // register, or the machine frame's error-code flag
  uint32_t Value = 0;  // allocation size, or the save's offset from the frame base
};

// One unwind information record, its codes decoded and checked.
struct TInfo {
  uint8_t Flags = 0;
  uint8_t PrologSize = 0;
  uint8_t FrameRegister = 0;  // 0: none
  uint32_t FrameOffset = 0;   // bytes
  uint32_t ChainRva = 0;      // with FlagChainInfo: where the chained entry stands
  int Count = 0;
  TCode Codes[256];
};

// False when the record cannot be read, is of another version, or its codes do not add up (an
// operation whose slots run past the count, an unknown operation, a frame without a register).
bool ReadInfo(uint64_t base, uint32_t rva, const TMemoryRead& code, TInfo& info) {
  uint8_t head[4];
  if (!code(base + rva, head, sizeof head)) return false;
  const uint8_t version = head[0] & 7;
  if (version != 1 && version != 2) return false;
  info.Flags = head[0] >> 3;
  if ((info.Flags & FlagChainInfo) && (info.Flags & (FlagExceptionHandler | FlagTerminationHandler))) return false;
  info.PrologSize = head[1];
  const int slots = head[2];
  info.FrameRegister = head[3] & 15;
  info.FrameOffset = (head[3] >> 4) * 16u;
  if (info.FrameRegister == RegSp) return false;
  info.ChainRva = rva + 4 + 2 * ((slots + 1) & ~1);
  uint8_t raw[2 * 255];
  if (slots && !code(base + rva + 4, raw, 2 * static_cast<size_t>(slots))) return false;
  auto slot = [&raw](int i) { return static_cast<uint32_t>(raw[2 * i] | raw[2 * i + 1] << 8); };
  info.Count = 0;
  for (int i = 0; i < slots;) {
    TCode c;
    c.Offset = raw[2 * i];
    c.Op = raw[2 * i + 1] & 15;
    c.Info = raw[2 * i + 1] >> 4;
    int used = 1;
    switch (c.Op) {
      case OpPushNonvol:
        if (c.Info == RegSp) return false;
        break;
      case OpAllocLarge:
        if (c.Info > 1) return false;
        used = c.Info == 0 ? 2 : 3;
        break;
      case OpAllocSmall:
        c.Value = c.Info * 8u + 8;
        break;
      case OpSetFramePointer:
        if (info.FrameRegister == 0) return false;
        break;
      case OpSaveNonvol:
      case OpSaveXmm128:
        used = 2;
        break;
      case OpSaveNonvolFar:
      case OpSaveXmm128Far:
        used = 3;
        break;
      case OpSix:
        used = version == 1 ? 2 : 1;
        break;
      case OpSeven:
        if (version != 1) return false;
        used = 3;
        break;
      case OpPushMachineFrame:
        if (c.Info > 1) return false;
        break;
      default:
        return false;
    }
    if (i + used > slots) return false;
    if (c.Op == OpAllocLarge) c.Value = c.Info == 0 ? slot(i + 1) * 8 : slot(i + 1) | slot(i + 2) << 16;
    if (c.Op == OpSaveNonvol) c.Value = slot(i + 1) * 8;
    if (c.Op == OpSaveNonvolFar) c.Value = slot(i + 1) | slot(i + 2) << 16;
    if ((c.Op == OpSaveNonvol || c.Op == OpSaveNonvolFar) && c.Info == RegSp) return false;
    info.Codes[info.Count++] = c;
    i += used;
  }
  return true;
}

// An unwind under way: the registers so far, and whether a machine frame already gave the
// caller's IP and SP.
struct TState {
  TUnwindRegisters Regs;
  bool MachineFrame = false;
};

bool StackChanging(const TCode& c) {
  return c.Op == OpPushNonvol || c.Op == OpAllocSmall || c.Op == OpAllocLarge;
}

// Undoes what the codes of one record describe. limit: how far the prologue has run (the offset
// of the stopped IP from the function's start), or -1 when it ran completely; codes of
// instructions beyond it are not undone.
bool ApplyInfo(TState& s, const TInfo& info, int64_t limit, const TMemoryRead& stack) {
  auto applies = [limit](const TCode& c) { return limit < 0 || c.Offset <= limit; };
  // The frame base: the lowest address of the fixed allocation, which the save offsets count
  // from. Once the frame register is set it is that register minus its offset (the stack pointer
  // may have moved since, for a variable allocation); before that it is where the stack pointer
  // will stand when the prologue's remaining pushes and allocations are done.
  bool established = false;
  if (info.FrameRegister != 0) {
    established = limit < 0 || limit >= info.PrologSize;
    for (int i = 0; i < info.Count && !established; ++i)
      established = info.Codes[i].Op == OpSetFramePointer && applies(info.Codes[i]);
  }
  uint64_t frame = s.Regs.Sp();
  if (established) {
    frame = s.Regs.R[info.FrameRegister] - info.FrameOffset;
  } else {
    for (int i = 0; i < info.Count; ++i) {
      const TCode& c = info.Codes[i];
      if (!applies(c) && StackChanging(c)) frame -= c.Op == OpPushNonvol ? 8 : c.Value;
    }
  }
  // The codes stand in reverse order of the prologue's instructions: undoing them in order walks
  // the stack pointer back to the function's entry.
  uint64_t sp = s.Regs.Sp();
  TUnwindRegisters& r = s.Regs;
  for (int i = 0; i < info.Count; ++i) {
    const TCode& c = info.Codes[i];
    if (!applies(c)) continue;
    switch (c.Op) {
      case OpPushNonvol:
        if (!ReadLe(stack, sp, r.R[c.Info])) return false;
        sp += 8;
        break;
      case OpAllocSmall:
      case OpAllocLarge:
        sp += c.Value;
        break;
      case OpSetFramePointer:
        // Whatever the prologue did after setting the frame register, the stack pointer stood at
        // the frame base then.
        sp = frame;
        break;
      case OpSaveNonvol:
      case OpSaveNonvolFar:
        if (!ReadLe(stack, frame + c.Value, r.R[c.Info])) return false;
        break;
      case OpPushMachineFrame: {
        // What the processor pushed on an interrupt or exception: an optional error code, then
        // RIP, CS, RFLAGS, RSP and SS. Nothing of this function's stack lies beyond it.
        const uint64_t at = sp + (c.Info ? 8 : 0);
        uint64_t ip, oldSp;
        if (!ReadLe(stack, at, ip) || !ReadLe(stack, at + 24, oldSp)) return false;
        r.Ip = ip;
        r.Sp() = oldSp;
        s.MachineFrame = true;
        return true;
      }
      default:  // XMM saves (XMM registers are not tracked) and epilogue descriptions
        break;
    }
  }
  r.Sp() = sp;
  return true;
}

enum class TEpilogue { No, Done, Failed };

// Where the thread stopped in an epilogue, the unwind codes no longer describe the stack: some of
// it is already released. An epilogue has one strict form: an optional release of the fixed
// allocation (add rsp, imm, or lea rsp, [frame register + disp]), pops of registers, then ret or a
// jump out of the function (a tail call). When the code at regs.Ip has that form, the rest of it
// is carried out on the registers.
TEpilogue Epilogue(TUnwindRegisters& regs, uint64_t base, const TX64Function& f, uint8_t frameRegister,
                   const TUnwindMemory& memory) {
  uint64_t p = regs.Ip;
  uint8_t b[8];
  auto bytes = [&memory, &b](uint64_t at, size_t n) { return memory.Code(at, b, n); };
  uint64_t sp = regs.Sp();
  if (bytes(p, 3) && b[0] == 0x48 && (b[1] == 0x83 || b[1] == 0x81) && b[2] == 0xC4) {
    int32_t add;
    if (b[1] == 0x83) {
      if (!bytes(p + 3, 1)) return TEpilogue::No;
      add = static_cast<int8_t>(b[0]);
      p += 4;
    } else {
      uint32_t imm;
      if (!ReadLe(memory.Code, p + 3, imm)) return TEpilogue::No;
      add = static_cast<int32_t>(imm);
      p += 7;
    }
    if (add < 0) return TEpilogue::No;
    sp += static_cast<uint32_t>(add);
  } else if (bytes(p, 3) && (b[0] & 0xFE) == 0x48 && b[1] == 0x8D && ((b[2] >> 3) & 7) == RegSp) {
    // lea rsp, [frame register + disp]; the register number's fourth bit is REX.B.
    const uint8_t mod = b[2] >> 6, rm = b[2] & 7;
    const uint8_t reg = rm | (b[0] & 1) << 3;
    if (frameRegister == 0 || reg != frameRegister || mod == 3 || (mod == 0 && rm == 5)) return TEpilogue::No;
    uint64_t q = p + 3;
    if (rm == 4) {  // r12 needs a SIB byte: base r12, no index
      if (!bytes(q, 1) || b[0] != 0x24) return TEpilogue::No;
      ++q;
    }
    int32_t disp = 0;
    if (mod == 1) {
      if (!bytes(q, 1)) return TEpilogue::No;
      disp = static_cast<int8_t>(b[0]);
      q += 1;
    } else if (mod == 2) {
      uint32_t d;
      if (!ReadLe(memory.Code, q, d)) return TEpilogue::No;
      disp = static_cast<int32_t>(d);
      q += 4;
    }
    sp = regs.R[reg] + static_cast<int64_t>(disp);
    p = q;
  }
  uint8_t pops[MaxEpiloguePops];
  int popCount = 0;
  for (;;) {
    if (!bytes(p, 1)) return TEpilogue::No;
    uint8_t reg;
    if (b[0] >= 0x58 && b[0] <= 0x5F) {
      reg = b[0] & 7;
      p += 1;
    } else if ((b[0] & 0xF0) == 0x40 && bytes(p, 2) && b[1] >= 0x58 && b[1] <= 0x5F) {
      reg = (b[1] & 7) | (b[0] & 1) << 3;
      p += 2;
    } else {
      break;
    }
    if (reg == RegSp || popCount == MaxEpiloguePops) return TEpilogue::No;
    pops[popCount++] = reg;
  }
  // The end: ret (also "rep ret"), a direct jump out of the function, or an indirect jump through
  // memory.
  const uint64_t begin = base + f.Begin, end = base + f.End;
  bool last = false;
  if (b[0] == 0xC3) {
    last = true;
  } else if (b[0] == 0xF3 && bytes(p, 2) && b[1] == 0xC3) {
    last = true;
  } else if (b[0] == 0xE9 || b[0] == 0xEB) {
    uint64_t target;
    if (b[0] == 0xE9) {
      uint32_t rel;
      if (!ReadLe(memory.Code, p + 1, rel)) return TEpilogue::No;
      target = p + 5 + static_cast<int64_t>(static_cast<int32_t>(rel));
    } else {
      if (!bytes(p, 2)) return TEpilogue::No;
      target = p + 2 + static_cast<int64_t>(static_cast<int8_t>(b[1]));
    }
    last = target < begin || target >= end;
  } else {
    const uint64_t q = (b[0] & 0xF0) == 0x40 ? p + 1 : p;
    last = bytes(q, 2) && b[0] == 0xFF && ((b[1] >> 3) & 7) == 4 && (b[1] >> 6) == 0;
  }
  if (!last) return TEpilogue::No;
  TUnwindRegisters r = regs;
  for (int i = 0; i < popCount; ++i, sp += 8)
    if (!ReadLe(memory.Stack, sp, r.R[pops[i]])) return TEpilogue::Failed;
  if (!ReadLe(memory.Stack, sp, r.Ip)) return TEpilogue::Failed;
  r.Sp() = sp + 8;
  regs = r;
  return TEpilogue::Done;
}

}  // namespace

bool ReadX64FunctionTable(uint64_t base, const TMemoryRead& code, uint32_t& tableRva, uint32_t& tableSize) {
  uint16_t mz, machine, optionalSize, magic;
  uint32_t header, signature, imageSize, directories, rva, size;
  if (!ReadLe(code, base, mz) || mz != 0x5A4D || !ReadLe(code, base + 0x3C, header)) return false;
  const uint64_t pe = base + header, optional = pe + 24;
  if (!ReadLe(code, pe, signature) || signature != 0x4550) return false;
  if (!ReadLe(code, pe + 4, machine) || machine != 0x8664) return false;
  if (!ReadLe(code, pe + 20, optionalSize) || !ReadLe(code, optional, magic) || magic != 0x20B) return false;
  // The exception directory is the fourth of the data directories, which start at 112.
  constexpr uint32_t exceptionDirectory = 112 + 3 * 8;
  if (optionalSize < exceptionDirectory + 8) return false;
  if (!ReadLe(code, optional + 56, imageSize) || !ReadLe(code, optional + 108, directories) || directories < 4)
    return false;
  if (!ReadLe(code, optional + exceptionDirectory, rva) || !ReadLe(code, optional + exceptionDirectory + 4, size))
    return false;
  if (rva == 0 || size < EntrySize || uint64_t{rva} + size > imageSize) return false;
  tableRva = rva;
  tableSize = size;
  return true;
}

bool FindX64Function(uint64_t base, uint32_t tableRva, uint32_t tableSize, uint32_t rva, const TMemoryRead& code,
                     TX64Function& f) {
  // Every step halves [low, high), whatever the entries say: a damaged table cannot make it loop.
  uint32_t low = 0, high = tableSize / EntrySize;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    TX64Function e;
    if (!ReadEntry(base + tableRva + uint64_t{middle} * EntrySize, code, e)) return false;
    if (rva < e.Begin) {
      high = middle;
    } else if (rva >= e.End) {
      low = middle + 1;
    } else {
      f = e;
      return true;
    }
  }
  return false;
}

bool UnwindX64Frame(TUnwindRegisters& regs, uint64_t base, const TX64Function& f, const TUnwindMemory& memory,
                    bool topFrame) {
  if (f.Begin >= f.End) return false;
  const uint64_t start = base + f.Begin;
  if (topFrame && (regs.Ip < start || regs.Ip >= base + f.End)) return false;
  // An entry whose information is another entry's: a fragment of a function placed apart from its
  // start, so that function's prologue has run completely.
  uint32_t infoRva = f.UnwindInfo;
  bool ownPrologue = true;
  if (infoRva & 1) {
    TX64Function owner;
    if (!ReadEntry(base + (infoRva & ~1u), memory.Code, owner) || (owner.UnwindInfo & 1)) return false;
    infoRva = owner.UnwindInfo;
    ownPrologue = false;
  }
  TInfo info;
  if (!ReadInfo(base, infoRva, memory.Code, info)) return false;
  int64_t limit = -1;
  if (topFrame) {
    const int64_t offset = static_cast<int64_t>(regs.Ip - start);
    if (ownPrologue && offset < info.PrologSize) {
      limit = offset;
    } else {
      switch (Epilogue(regs, base, f, info.FrameRegister, memory)) {
        case TEpilogue::Done:
          return true;
        case TEpilogue::Failed:
          return false;
        case TEpilogue::No:
          break;
      }
    }
  }
  TState s{regs};
  for (int depth = 0;; ++depth) {
    if (!ApplyInfo(s, info, limit, memory.Stack)) return false;
    if (s.MachineFrame || !(info.Flags & FlagChainInfo)) break;
    // A chained record: the codes of the function this fragment belongs to follow, all of them (its
    // prologue has run before this fragment was entered).
    TX64Function parent;
    if (depth == MaxChainDepth || !ReadEntry(base + info.ChainRva, memory.Code, parent) || (parent.UnwindInfo & 1))
      return false;
    if (!ReadInfo(base, parent.UnwindInfo, memory.Code, info)) return false;
    limit = -1;
  }
  if (!s.MachineFrame) {
    if (!ReadLe(memory.Stack, s.Regs.Sp(), s.Regs.Ip)) return false;
    s.Regs.Sp() += 8;
  }
  regs = s.Regs;
  return true;
}
