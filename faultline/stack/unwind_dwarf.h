#pragma once
// Unwinding 32-bit x86 code with the DWARF call-frame information the MinGW compiler (and Wine's
// own 32-bit DLLs) leave in the image: a loaded, read-only .eh_frame section of CIE and FDE
// records. Each FDE describes, for one range of code, how to find the caller's frame at every
// instruction: the canonical frame address (CFA, the stack pointer before the call) and where
// every callee-saved register and the return address were stored.
//
// Portable: the section and the stack come through readers, so the tables are tested natively on
// hand-made records and on real images.
#include <cstdint>
#include <vector>

#include "faultline/lists/function_list.h"
#include "faultline/stack/unwind.h"

// Finds the .eh_frame section of the 32-bit (PE32) image loaded at base: the first read-only,
// initialized-data section that is neither code nor discardable, named ".eh_fram(e)" or "/N" (long
// names live in the string table, which is not loaded), whose content starts with a CIE. False
// when there is none.
bool FindEhFrame(uint64_t base, const TMemoryRead& code, uint64_t& address, uint32_t& size);

// The rules of one row of a frame's table, for the i386 columns 0 to 8 (the eight general
// registers, then the return address).
struct TCfiRule {
  enum TKind : uint8_t {
    Unset,          // no rule: the register keeps its value
    Undefined,      // the value is lost
    SameValue,
    Offset,         // saved at CFA + Value
    ValOffset,      // the value is CFA + Value
    Register,       // the value is in register Value
    Expression,     // saved at the address the expression computes (the CFA pushed first)
    ValExpression,  // the value is what the expression computes (the CFA pushed first)
    Unsupported,    // a rule this unwinder cannot follow (a register it does not track)
  };
  TKind Kind = Unset;
  int32_t Value = 0;
  uint32_t ExprBegin = 0, ExprEnd = 0;  // the expression's bytes: offsets into the section
};

constexpr int CfiColumns = 9;

struct TCfiRow {
  uint64_t Location = 0;     // the first address the row holds for
  bool HasCfa = false;       // false: no CFA rule (the table cannot be used)
  bool CfaIsExpression = false;
  uint8_t CfaRegister = RegSp;
  int32_t CfaOffset = 0;
  uint32_t CfaExprBegin = 0, CfaExprEnd = 0;
  TCfiRule Rules[CfiColumns];
  uint8_t ReturnColumn = 8;
  bool SignalFrame = false;  // the CIE says "S": the caller's address is exact, not a return address
};

// The frame descriptions of one loaded .eh_frame, sorted by the code they cover. Built once per
// module in one pass over a copy of the section (CIEs shared by many FDEs are parsed once), then
// shared read-only. Damaged records end the pass (or are skipped when their length still holds)
// and never make a read leave the section.
class TEhFrameIndex {
 public:
  TEhFrameIndex(uint64_t address, uint32_t size, const TMemoryRead& code);
  bool Empty() const { return Fdes.empty(); }
  size_t Size() const { return Fdes.size(); }

  // The row in effect at pc (the rows whose location is <= pc). False when no FDE covers pc or
  // its instructions are damaged or not supported.
  bool FindRow(uint64_t pc, TCfiRow& row) const;

  // Unwinds one frame of 32-bit code: regs hold a frame at regs.Ip; on success they hold the
  // caller's frame (Ip = the return address, SP = the CFA, the callee-saved registers restored
  // per their rules; registers without a rule keep their value, undefined ones become 0).
  // exactIp: regs.Ip is where the thread stopped (the top frame, or the caller of a signal frame);
  // otherwise Ip is a return address and the rows for Ip - 1 apply, so a call that ends a function
  // still finds its own FDE. callerExact (optional) receives whether the caller's Ip is exact (the
  // unwound frame is a signal frame). False (regs unchanged) when no FDE covers the address, an
  // instruction or rule is not supported, the return address is undefined (the outermost frame),
  // or a saved value cannot be read from memory.Stack.
  bool Unwind(TUnwindRegisters& regs, const TUnwindMemory& memory, bool exactIp, bool* callerExact = nullptr) const;

 private:
  struct TCie {
    uint32_t CodeAlign = 1;
    int32_t DataAlign = -4;
    uint8_t ReturnColumn = 8;
    uint8_t FdeEncoding = 0;  // absptr
    bool HasAugmentationData = false;
    bool SignalFrame = false;
    uint32_t InstrBegin = 0, InstrEnd = 0;
  };
  struct TFde {
    uint32_t Start = 0, End = 0;  // [Start, End): the code covered (End 0: up to 2^32)
    uint32_t InstrBegin = 0, InstrEnd = 0;
    uint32_t Cie = 0;             // index into Cies
  };
  const TFde* Lookup(uint32_t pc) const;
  bool Execute(const TCie& cie, uint32_t begin, uint32_t end, uint32_t fdeStart, uint32_t target, TCfiRow& row,
               const TCfiRow* initial) const;
  bool Evaluate(uint32_t begin, uint32_t end, const TUnwindRegisters& regs, const TUnwindMemory& memory,
                bool pushCfa, uint32_t cfa, uint32_t& result) const;

  uint32_t Address = 0;
  std::vector<uint8_t> Section;
  std::vector<uint32_t> CieOffsets;  // ascending: the record offset of each entry of Cies
  std::vector<TCie> Cies;
  std::vector<TFde> Fdes;
};

// The frame-pointer chain, for 32-bit code with no call-frame information: the caller's EBP at
// [EBP], the return address at [EBP+4], SP = EBP + 8. False (regs unchanged) when EBP is not a
// plausible frame: below SP, not 4-aligned, or unreadable.
bool UnwindFramePointer32(TUnwindRegisters& regs, const TUnwindMemory& memory);
