#include "faultline/stack/unwind_dwarf.h"

#include <algorithm>
#include <cstring>

namespace {

// Pointer encodings: the low nibble is the format, the high bits say what the value is relative to.
constexpr uint8_t EncOmit = 0xFF;
constexpr uint8_t EncAbsPtr = 0x00, EncUleb = 0x01, EncUdata2 = 0x02, EncUdata4 = 0x03, EncUdata8 = 0x04,
                  EncSleb = 0x09, EncSdata2 = 0x0A, EncSdata4 = 0x0B, EncSdata8 = 0x0C;
constexpr uint8_t EncPcRel = 0x10, EncIndirect = 0x80;

// A larger .eh_frame is taken for a damaged header (the largest programs have a few megabytes).
constexpr uint32_t MaxEhFrameSize = 64u << 20;
// More nested remember_state than this is taken for damage.
constexpr int MaxRememberedRows = 16;
// Expression evaluation: its stack and the operations one evaluation may run (branches can loop).
constexpr int MaxExprStack = 32;
constexpr int MaxExprSteps = 1000;

// A bounds-checked cursor over the copied section. A read past the end yields 0 and marks the
// cursor failed; callers check Ok() once after a group of reads.
class TCursor {
 public:
  TCursor(const std::vector<uint8_t>& data, uint32_t pos, uint32_t end)
      : Pos(pos), Data(data.data()), End(uint32_t(std::min<size_t>(end, data.size()))) {}
  bool Ok() const { return Good; }
  bool AtEnd() const { return Pos >= End; }
  uint32_t Pos;

  uint64_t Fixed(int n) {
    if (!Good || Pos > End || End - Pos < uint32_t(n)) return Fail();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(Data[Pos + i]) << (8 * i);
    Pos += n;
    return v;
  }
  uint8_t U8() { return uint8_t(Fixed(1)); }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = U8();
      if (!Good) return 0;
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift > 70) return Fail();  // longer than any value it could hold
    }
  }
  int64_t Sleb() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = U8();
      if (!Good) return 0;
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        if (shift + 7 < 64 && (b & 0x40)) v |= ~uint64_t(0) << (shift + 7);
        return int64_t(v);
      }
      if (shift > 70) return Fail();
    }
  }
  // A pointer of the given encoding, as 32-bit code sees it. sectionAddress: where the section is
  // loaded (pc-relative values count from the field's own address). Indirect and relative forms
  // other than pc-relative are not supported (Ok() stays true, supported becomes false).
  uint32_t Pointer(uint8_t encoding, uint32_t sectionAddress, bool& supported) {
    const uint32_t field = sectionAddress + Pos;
    uint64_t v = 0;
    switch (encoding & 0x0F) {
      case EncAbsPtr: v = Fixed(4); break;
      case EncUleb: v = Uleb(); break;
      case EncUdata2: v = Fixed(2); break;
      case EncUdata4: v = Fixed(4); break;
      case EncUdata8: v = Fixed(8); break;
      case EncSleb: v = uint64_t(Sleb()); break;
      case EncSdata2: v = uint64_t(int64_t(int16_t(Fixed(2)))); break;
      case EncSdata4: v = uint64_t(int64_t(int32_t(Fixed(4)))); break;
      case EncSdata8: v = Fixed(8); break;
      default: Fail(); return 0;
    }
    const uint8_t application = encoding & 0x70;
    if (application == EncPcRel) v += field;
    else if (application != 0) supported = false;
    if (encoding & EncIndirect) supported = false;
    return uint32_t(v);
  }
  // Skips a pointer of the given encoding (one whose value is not needed); an omitted one has no
  // bytes.
  void SkipPointer(uint8_t encoding) {
    if (encoding == EncOmit) return;
    bool ignored = true;
    Pointer(encoding, 0, ignored);
  }

 private:
  uint64_t Fail() {
    Good = false;
    Pos = End;
    return 0;
  }
  const uint8_t* Data;
  uint32_t End;
  bool Good = true;
};

bool ValidEncoding(uint8_t encoding) {
  switch (encoding & 0x0F) {
    case EncAbsPtr: case EncUleb: case EncUdata2: case EncUdata4: case EncUdata8:
    case EncSleb: case EncSdata2: case EncSdata4: case EncSdata8:
      return (encoding & 0x70) <= 0x50;
    default:
      return false;
  }
}

// The value of column c in a frame: the general registers, then (column 8) the instruction pointer.
bool ColumnValue(const TUnwindRegisters& regs, int c, uint32_t& value) {
  if (c < 0 || c >= CfiColumns) return false;
  value = uint32_t(c < 8 ? regs.R[c] : regs.Ip);
  return true;
}

uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

bool ReadWord(const TMemoryRead& read, uint32_t address, uint32_t& value) {
  uint8_t b[4];
  if (!read || !read(address, b, 4)) return false;
  value = U32(b);
  return true;
}

// Parses a CIE's fields (from its version on) into cie; false when they are damaged or of a kind
// this unwinder does not know.
template <typename TCie>
bool ParseCie(const std::vector<uint8_t>& section, uint32_t recordEnd, uint32_t fieldsBegin, TCie& cie) {
  TCursor c(section, fieldsBegin, recordEnd);
  const uint8_t version = c.U8();
  if (!c.Ok() || (version != 1 && version != 3)) return false;
  char augmentation[16];
  size_t n = 0;
  for (;;) {
    const uint8_t ch = c.U8();
    if (!c.Ok()) return false;
    if (ch == 0) break;
    if (n + 1 >= sizeof augmentation) return false;
    augmentation[n++] = char(ch);
  }
  augmentation[n] = 0;
  if (n > 0 && augmentation[0] != 'z') return false;  // e.g. the old "eh": its layout is not ours to guess
  const uint64_t codeAlign = c.Uleb();
  const int64_t dataAlign = c.Sleb();
  const uint64_t returnColumn = version == 1 ? c.U8() : c.Uleb();
  if (!c.Ok() || codeAlign == 0 || codeAlign > 0xFFFF || dataAlign < -0xFFFF || dataAlign > 0xFFFF) return false;
  cie.CodeAlign = uint32_t(codeAlign);
  cie.DataAlign = int32_t(dataAlign);
  cie.ReturnColumn = uint8_t(std::min<uint64_t>(returnColumn, 0xFF));
  if (n > 0) {
    cie.HasAugmentationData = true;
    const uint64_t length = c.Uleb();
    if (!c.Ok() || length > recordEnd - c.Pos) return false;
    const uint32_t dataEnd = c.Pos + uint32_t(length);
    for (size_t i = 1; i < n; ++i) {
      switch (augmentation[i]) {
        case 'R':
          cie.FdeEncoding = c.U8();
          if (!ValidEncoding(cie.FdeEncoding)) return false;
          break;
        case 'L': c.U8(); break;
        case 'P': {
          const uint8_t encoding = c.U8();
          if (!ValidEncoding(encoding)) return false;
          c.SkipPointer(encoding);
          break;
        }
        case 'S': cie.SignalFrame = true; break;
        default: return false;  // an unknown letter may change the FDEs' layout
      }
      if (!c.Ok() || c.Pos > dataEnd) return false;
    }
    c.Pos = dataEnd;
  }
  cie.InstrBegin = c.Pos;
  cie.InstrEnd = recordEnd;
  return true;
}

}  // namespace

bool FindEhFrame(uint64_t base, const TMemoryRead& code, uint64_t& address, uint32_t& size) {
  uint8_t dos[64];
  if (!code || !code(base, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const uint32_t pe = U32(dos + 60);
  uint8_t header[26];  // signature, file header, the optional header's magic
  if (pe > 0x10000000 || !code(base + pe, header, sizeof header)) return false;
  if (std::memcmp(header, "PE\0\0", 4) != 0 || U16(header + 24) != 0x10B) return false;
  const uint32_t sections = U16(header + 6);
  const uint64_t table = base + pe + 24 + U16(header + 20);
  constexpr uint32_t InitializedData = 0x40, Code = 0x20, Discardable = 0x02000000, Execute = 0x20000000,
                     Read = 0x40000000, Write = 0x80000000;
  for (uint32_t i = 0; i < sections && i < 96; ++i) {
    uint8_t s[40];
    if (!code(table + 40 * i, s, sizeof s)) return false;
    const uint32_t flags = U32(s + 36);
    if ((flags & (InitializedData | Read)) != (InitializedData | Read) ||
        (flags & (Code | Discardable | Execute | Write)) != 0)
      continue;
    if (s[0] != '/' && std::memcmp(s, ".eh_fram", 8) != 0) continue;
    const uint32_t virtualSize = U32(s + 8), rva = U32(s + 12), rawSize = U32(s + 16);
    const uint32_t length = virtualSize ? virtualSize : rawSize;
    if (length > MaxEhFrameSize) continue;
    // The content must start with a CIE: length, id 0, version 1 or 3, augmentation "" or "z...".
    uint8_t cie[10];
    if (length < sizeof cie || !code(base + rva, cie, sizeof cie)) continue;
    const uint32_t recordLength = U32(cie);
    if (recordLength < 6 || recordLength > length - 4 || U32(cie + 4) != 0 || (cie[8] != 1 && cie[8] != 3) ||
        (cie[9] != 0 && cie[9] != 'z'))
      continue;
    address = base + rva;
    size = length;
    return true;
  }
  return false;
}

TEhFrameIndex::TEhFrameIndex(uint64_t address, uint32_t size, const TMemoryRead& code)
    : Address(uint32_t(address)) {
  if (!code || address > 0xFFFFFFFFull || size > 0xFFFFFFFFull - address) return;
  size = std::min(size, MaxEhFrameSize);
  // The copy: page by page, ending at the first page that cannot be read (so a size that promises
  // more than is there costs no more than what is there).
  Section.reserve(std::min<uint32_t>(size, 1u << 20));
  uint8_t page[0x1000];
  for (uint32_t copied = 0; copied < size;) {
    const uint32_t n = std::min<uint32_t>(size - copied, 0x1000 - uint32_t((address + copied) & 0xFFF));
    if (!code(address + copied, page, n)) break;
    Section.insert(Section.end(), page, page + n);
    copied += n;
  }

  // One pass over the records. A length that leaves the section ends it: nothing after it can be
  // found. A damaged CIE or FDE whose length holds is skipped. A zero length is a terminator, but
  // not necessarily the last: the runtime's own is linked in before the objects that follow it.
  uint32_t offset = 0;
  while (Section.size() - offset >= 8) {
    TCursor c(Section, offset, uint32_t(Section.size()));
    const uint32_t length = uint32_t(c.Fixed(4));
    if (length == 0) {
      offset += 4;
      continue;
    }
    if (length == 0xFFFFFFFF) break;  // a 64-bit length: not in 32-bit code
    if (length < 4 || length > Section.size() - offset - 4) break;
    const uint32_t end = offset + 4 + length;
    const uint32_t idField = c.Pos;
    const uint32_t id = uint32_t(c.Fixed(4));
    if (id == 0) {
      TCie cie;
      if (ParseCie(Section, end, c.Pos, cie)) {
        CieOffsets.push_back(offset);
        Cies.push_back(cie);
      }
    } else if (id <= idField) {
      // The id is the distance back from its own field to the FDE's CIE, which precedes it.
      const uint32_t cieOffset = idField - id;
      auto it = std::lower_bound(CieOffsets.begin(), CieOffsets.end(), cieOffset);
      if (it != CieOffsets.end() && *it == cieOffset) {
        const uint32_t cieIndex = uint32_t(it - CieOffsets.begin());
        const TCie& cie = Cies[cieIndex];
        TCursor f(Section, c.Pos, end);
        bool supported = true;
        const uint32_t start = f.Pointer(cie.FdeEncoding, Address, supported);
        const uint32_t range = f.Pointer(cie.FdeEncoding & 0x0F, Address, supported);
        uint64_t augmentation = 0;
        if (cie.HasAugmentationData) augmentation = f.Uleb();
        if (f.Ok() && supported && range != 0 && augmentation <= end - f.Pos &&
            uint64_t(start) + range <= 0x100000000ull) {
          TFde fde;
          fde.Start = start;
          fde.End = start + range;
          fde.InstrBegin = f.Pos + uint32_t(augmentation);
          fde.InstrEnd = end;
          fde.Cie = cieIndex;
          Fdes.push_back(fde);
        }
      }
    }
    offset = end;
  }
  // Usually already in order (the linker keeps the FDEs in the order of the code).
  auto before = [](const TFde& a, const TFde& b) { return a.Start < b.Start; };
  if (!std::is_sorted(Fdes.begin(), Fdes.end(), before)) std::stable_sort(Fdes.begin(), Fdes.end(), before);
  Fdes.shrink_to_fit();
}

const TEhFrameIndex::TFde* TEhFrameIndex::Lookup(uint32_t pc) const {
  auto it = std::upper_bound(Fdes.begin(), Fdes.end(), pc, [](uint32_t v, const TFde& f) { return v < f.Start; });
  if (it == Fdes.begin()) return nullptr;
  --it;
  // Overlapping FDEs (unusual) are not searched beyond the one that starts nearest.
  if (pc - it->Start >= it->End - it->Start) return nullptr;  // End 0 wraps to a range up to 2^32
  return &*it;
}

bool TEhFrameIndex::Execute(const TCie& cie, uint32_t begin, uint32_t end, uint32_t fdeStart, uint32_t target,
                            TCfiRow& row, const TCfiRow* initial) const {
  TCfiRow remembered[MaxRememberedRows];
  int depth = 0;
  uint32_t loc = fdeStart;
  TCursor c(Section, begin, end);
  // A register column: the tracked ones get rules, the others (x87, SSE, flags) are ignored.
  TCfiRule ignored;
  auto rule = [&](uint64_t reg) -> TCfiRule* {
    if (reg < CfiColumns) return &row.Rules[reg];
    ignored = {};
    return &ignored;
  };
  // A factored offset; false when it cannot be a 32-bit one.
  auto scaled = [&](int64_t factored, int64_t& offset) {
    if (!c.Ok() || factored > 0x7FFFFFFF || factored < -0x7FFFFFFF) return false;
    offset = factored * cie.DataAlign;
    return true;
  };
  auto set = [&](uint64_t reg, TCfiRule::TKind kind, int64_t value) {
    TCfiRule* r = rule(reg);
    r->Kind = kind;
    r->Value = int32_t(value);
    if (int64_t(r->Value) != value) r->Kind = TCfiRule::Unsupported;
  };
  // The offset operand of a CFA rule: unsigned and unscaled, or (the _sf forms) signed and scaled
  // by the data alignment; false when it does not fit 32 bits.
  auto cfaOffset = [&](bool factored, int64_t& off) {
    if (!factored) {
      off = int64_t(std::min<uint64_t>(c.Uleb(), 0x80000000));
      return c.Ok() && off <= 0x7FFFFFFF;
    }
    return scaled(c.Sleb(), off) && off <= 0x7FFFFFFF && off >= -0x7FFFFFFF;
  };
  auto block = [&](uint32_t& from, uint32_t& to) {
    const uint64_t n = c.Uleb();
    if (!c.Ok() || n > end - c.Pos) return false;
    from = c.Pos;
    to = c.Pos + uint32_t(n);
    c.Pos = to;
    return true;
  };
  auto advance = [&](uint64_t delta) {
    const uint64_t next = uint64_t(loc) + delta * cie.CodeAlign;
    if (next > target) return false;
    loc = uint32_t(next);
    row.Location = loc;
    return true;
  };
  while (!c.AtEnd()) {
    const uint8_t op = c.U8();
    const uint8_t low = op & 0x3F;
    switch (op >> 6) {
      case 1:
        if (!advance(low)) return true;
        continue;
      case 2: {
        const uint64_t factored = c.Uleb();
        int64_t off;
        if (factored > 0x7FFFFFFF || !scaled(int64_t(factored), off)) return false;
        set(low, TCfiRule::Offset, off);
        continue;
      }
      case 3:
        *rule(low) = initial && low < CfiColumns ? initial->Rules[low] : TCfiRule{};
        continue;
      default: break;
    }
    switch (op) {
      case 0x00: break;  // nop
      case 0x01: {       // set_loc
        bool supported = true;
        const uint32_t to = c.Pointer(cie.FdeEncoding, Address, supported);
        if (!c.Ok() || !supported) return false;
        if (to > target) return true;
        row.Location = loc = to;
        break;
      }
      case 0x02:
      case 0x03:
      case 0x04: {
        const uint64_t delta = c.Fixed(op == 0x02 ? 1 : op == 0x03 ? 2 : 4);
        if (!c.Ok()) return false;
        if (!advance(delta)) return true;
        break;
      }
      case 0x05:    // offset_extended
      case 0x14: {  // val_offset
        const uint64_t reg = c.Uleb();
        const uint64_t factored = c.Uleb();
        int64_t off;
        if (factored > 0x7FFFFFFF || !scaled(int64_t(factored), off)) return false;
        set(reg, op == 0x05 ? TCfiRule::Offset : TCfiRule::ValOffset, off);
        break;
      }
      case 0x11:    // offset_extended_sf
      case 0x15: {  // val_offset_sf
        const uint64_t reg = c.Uleb();
        int64_t off;
        if (!scaled(c.Sleb(), off)) return false;
        set(reg, op == 0x11 ? TCfiRule::Offset : TCfiRule::ValOffset, off);
        break;
      }
      case 0x2F: {  // GNU_negative_offset_extended
        const uint64_t reg = c.Uleb();
        const uint64_t factored = c.Uleb();
        int64_t off;
        if (factored > 0x7FFFFFFF || !scaled(-int64_t(factored), off)) return false;
        set(reg, TCfiRule::Offset, off);
        break;
      }
      case 0x06: {  // restore_extended
        const uint64_t reg = c.Uleb();
        *rule(reg) = initial && reg < CfiColumns ? initial->Rules[reg] : TCfiRule{};
        break;
      }
      case 0x07:
        set(c.Uleb(), TCfiRule::Undefined, 0);
        break;
      case 0x08:
        set(c.Uleb(), TCfiRule::SameValue, 0);
        break;
      case 0x09: {  // register
        const uint64_t reg = c.Uleb();
        const uint64_t from = c.Uleb();
        if (from < CfiColumns) set(reg, TCfiRule::Register, int64_t(from));
        else set(reg, TCfiRule::Unsupported, 0);
        break;
      }
      case 0x0A:
        if (depth == MaxRememberedRows) return false;
        remembered[depth++] = row;
        break;
      case 0x0B: {
        if (depth == 0) return false;
        // The rules come back; the location stays where the table has got to.
        const uint64_t location = row.Location;
        row = remembered[--depth];
        row.Location = location;
        break;
      }
      case 0x0C:    // def_cfa
      case 0x12: {  // def_cfa_sf
        const uint64_t reg = c.Uleb();
        int64_t off;
        if (!cfaOffset(op == 0x12, off)) return false;
        row.HasCfa = reg < 8;
        row.CfaIsExpression = false;
        row.CfaRegister = uint8_t(reg < 8 ? reg : 0);
        row.CfaOffset = int32_t(off);
        break;
      }
      case 0x0D: {  // def_cfa_register
        const uint64_t reg = c.Uleb();
        if (row.CfaIsExpression) row.HasCfa = false;
        if (reg >= 8) row.HasCfa = false;
        row.CfaRegister = uint8_t(reg < 8 ? reg : 0);
        break;
      }
      case 0x0E:    // def_cfa_offset
      case 0x13: {  // def_cfa_offset_sf
        int64_t off;
        if (!cfaOffset(op == 0x13, off)) return false;
        if (row.CfaIsExpression) row.HasCfa = false;
        row.CfaOffset = int32_t(off);
        break;
      }
      case 0x0F:  // def_cfa_expression
        if (!block(row.CfaExprBegin, row.CfaExprEnd)) return false;
        row.HasCfa = true;
        row.CfaIsExpression = true;
        break;
      case 0x10:    // expression
      case 0x16: {  // val_expression
        const uint64_t reg = c.Uleb();
        TCfiRule r;
        if (!block(r.ExprBegin, r.ExprEnd)) return false;
        r.Kind = op == 0x10 ? TCfiRule::Expression : TCfiRule::ValExpression;
        *rule(reg) = r;
        break;
      }
      case 0x2E:  // GNU_args_size: what the caller pushed for a call; nothing to unwind
        c.Uleb();
        break;
      default:
        return false;
    }
    if (!c.Ok()) return false;
  }
  return c.Ok();
}

bool TEhFrameIndex::FindRow(uint64_t pc, TCfiRow& row) const {
  if (pc > 0xFFFFFFFFull) return false;
  const TFde* fde = Lookup(uint32_t(pc));
  if (!fde) return false;
  const TCie& cie = Cies[fde->Cie];
  row = TCfiRow{};
  row.ReturnColumn = cie.ReturnColumn;
  row.SignalFrame = cie.SignalFrame;
  if (!Execute(cie, cie.InstrBegin, cie.InstrEnd, fde->Start, uint32_t(pc), row, nullptr)) return false;
  row.Location = fde->Start;
  const TCfiRow initial = row;
  return Execute(cie, fde->InstrBegin, fde->InstrEnd, fde->Start, uint32_t(pc), row, &initial);
}

bool TEhFrameIndex::Evaluate(uint32_t begin, uint32_t end, const TUnwindRegisters& regs,
                             const TUnwindMemory& memory, bool pushCfa, uint32_t cfa, uint32_t& result) const {
  uint32_t stack[MaxExprStack];
  int depth = 0;
  if (pushCfa) stack[depth++] = cfa;
  TCursor c(Section, begin, end);
  auto push = [&](uint64_t v) {
    if (depth == MaxExprStack) return false;
    stack[depth++] = uint32_t(v);
    return true;
  };
  for (int steps = 0; !c.AtEnd(); ++steps) {
    if (steps == MaxExprSteps) return false;
    const uint8_t op = c.U8();
    bool ok = true;
    if (op >= 0x30 && op <= 0x4F) {  // lit0..lit31
      ok = push(op - 0x30);
    } else if (op >= 0x70 && op <= 0x8F) {  // breg0..breg31
      uint32_t value;
      const int64_t off = c.Sleb();
      ok = ColumnValue(regs, op - 0x70, value) && push(value + uint64_t(off));
    } else if (op == 0x92) {  // bregx
      const uint64_t reg = c.Uleb();
      const int64_t off = c.Sleb();
      uint32_t value;
      ok = reg < CfiColumns && ColumnValue(regs, int(reg), value) && push(value + uint64_t(off));
    } else if (op == 0x03 || op == 0x0C) {
      ok = push(c.Fixed(4));  // addr (4 bytes in 32-bit code), const4u
    } else if (op == 0x08) {
      ok = push(c.Fixed(1));
    } else if (op == 0x09) {
      ok = push(uint64_t(int64_t(int8_t(c.Fixed(1)))));
    } else if (op == 0x0A) {
      ok = push(c.Fixed(2));
    } else if (op == 0x0B) {
      ok = push(uint64_t(int64_t(int16_t(c.Fixed(2)))));
    } else if (op == 0x0D) {
      ok = push(c.Fixed(4));
    } else if (op == 0x0E || op == 0x0F) {
      ok = push(c.Fixed(8));
    } else if (op == 0x10) {
      ok = push(c.Uleb());
    } else if (op == 0x11) {
      ok = push(uint64_t(c.Sleb()));
    } else if (op == 0x12) {  // dup
      ok = depth >= 1 && push(stack[depth - 1]);
    } else if (op == 0x13) {  // drop
      ok = depth >= 1;
      if (ok) --depth;
    } else if (op == 0x14) {  // over
      ok = depth >= 2 && push(stack[depth - 2]);
    } else if (op == 0x15) {  // pick
      const uint64_t i = c.Fixed(1);
      ok = i < uint64_t(depth) && push(stack[depth - 1 - i]);
    } else if (op == 0x16) {  // swap
      ok = depth >= 2;
      if (ok) std::swap(stack[depth - 1], stack[depth - 2]);
    } else if (op == 0x17) {  // rot: the top goes below the next two
      ok = depth >= 3;
      if (ok) {
        const uint32_t top = stack[depth - 1];
        stack[depth - 1] = stack[depth - 2];
        stack[depth - 2] = stack[depth - 3];
        stack[depth - 3] = top;
      }
    } else if (op == 0x06 || op == 0x94) {  // deref, deref_size
      const uint64_t n = op == 0x06 ? 4 : c.Fixed(1);
      uint8_t b[4] = {};
      ok = depth >= 1 && n >= 1 && n <= 4 && memory.Stack && memory.Stack(stack[depth - 1], b, size_t(n));
      if (ok) stack[depth - 1] = U32(b);
    } else if (op == 0x19 || op == 0x1F || op == 0x20 || op == 0x23) {  // abs, neg, not, plus_uconst
      const uint64_t addend = op == 0x23 ? c.Uleb() : 0;
      ok = depth >= 1;
      if (ok) {
        uint32_t& v = stack[depth - 1];
        if (op == 0x19) v = int32_t(v) < 0 ? 0u - v : v;
        else if (op == 0x1F) v = 0u - v;
        else if (op == 0x20) v = ~v;
        else v += uint32_t(addend);
      }
    } else if ((op >= 0x1A && op <= 0x1E) || (op >= 0x21 && op <= 0x22) || (op >= 0x24 && op <= 0x27) ||
               (op >= 0x29 && op <= 0x2E)) {  // the binary operations
      ok = depth >= 2;
      if (ok) {
        const uint32_t b = stack[--depth];
        uint32_t& a = stack[depth - 1];
        const int32_t sa = int32_t(a), sb = int32_t(b);
        switch (op) {
          case 0x1A: a &= b; break;
          case 0x1B:
            ok = sb != 0 && !(sa == INT32_MIN && sb == -1);
            if (ok) a = uint32_t(sa / sb);
            break;
          case 0x1C: a -= b; break;
          case 0x1D:
            ok = b != 0;
            if (ok) a %= b;
            break;
          case 0x1E: a *= b; break;
          case 0x21: a |= b; break;
          case 0x22: a += b; break;
          case 0x24: a = b >= 32 ? 0 : a << b; break;
          case 0x25: a = b >= 32 ? 0 : a >> b; break;
          case 0x26: a = uint32_t(sa >> (b >= 32 ? 31 : b)); break;
          case 0x27: a ^= b; break;
          case 0x29: a = sa == sb; break;
          case 0x2A: a = sa >= sb; break;
          case 0x2B: a = sa > sb; break;
          case 0x2C: a = sa <= sb; break;
          case 0x2D: a = sa < sb; break;
          case 0x2E: a = sa != sb; break;
        }
      }
    } else if (op == 0x2F || op == 0x28) {  // skip, bra
      const int16_t distance = int16_t(c.Fixed(2));
      bool jump = true;
      if (op == 0x28) {
        ok = depth >= 1;
        jump = ok && stack[--depth] != 0;
      }
      if (ok && jump && c.Ok()) {
        const int64_t to = int64_t(c.Pos) + distance;
        ok = to >= begin && to <= end;
        if (ok) c.Pos = uint32_t(to);
      }
    } else if (op == 0x96) {  // nop
    } else {
      return false;  // register locations, TLS, calls, typed values: not for unwinding
    }
    if (!ok || !c.Ok()) return false;
  }
  if (depth == 0) return false;
  result = stack[depth - 1];
  return true;
}

bool TEhFrameIndex::Unwind(TUnwindRegisters& regs, const TUnwindMemory& memory, bool exactIp,
                           bool* callerExact) const {
  const uint32_t ip = uint32_t(regs.Ip);
  if (regs.Ip > 0xFFFFFFFFull || (!exactIp && ip == 0)) return false;
  TCfiRow row;
  if (!FindRow(exactIp ? ip : ip - 1, row) || !row.HasCfa || row.ReturnColumn >= CfiColumns) return false;

  uint32_t cfa = 0;
  if (row.CfaIsExpression) {
    if (!Evaluate(row.CfaExprBegin, row.CfaExprEnd, regs, memory, false, 0, cfa)) return false;
  } else {
    cfa = uint32_t(regs.R[row.CfaRegister]) + uint32_t(row.CfaOffset);
  }

  uint32_t values[CfiColumns];
  for (int i = 0; i < CfiColumns; ++i) {
    const TCfiRule& r = row.Rules[i];
    uint32_t& v = values[i];
    ColumnValue(regs, i, v);
    switch (r.Kind) {
      case TCfiRule::Unset:
      case TCfiRule::SameValue: break;
      case TCfiRule::Undefined: v = 0; break;
      case TCfiRule::Offset:
        if (!ReadWord(memory.Stack, cfa + uint32_t(r.Value), v)) return false;
        break;
      case TCfiRule::ValOffset: v = cfa + uint32_t(r.Value); break;
      case TCfiRule::Register:
        if (!ColumnValue(regs, r.Value, v)) return false;
        break;
      case TCfiRule::Expression: {
        uint32_t at;
        if (!Evaluate(r.ExprBegin, r.ExprEnd, regs, memory, true, cfa, at) || !ReadWord(memory.Stack, at, v))
          return false;
        break;
      }
      case TCfiRule::ValExpression:
        if (!Evaluate(r.ExprBegin, r.ExprEnd, regs, memory, true, cfa, v)) return false;
        break;
      case TCfiRule::Unsupported: return false;
    }
  }
  // No rule for the return address means this frame has no caller.
  const TCfiRule::TKind ra = row.Rules[row.ReturnColumn].Kind;
  if (ra == TCfiRule::Undefined || ra == TCfiRule::Unset || ra == TCfiRule::SameValue) return false;

  for (int i = 0; i < 8; ++i) regs.R[i] = values[i];
  regs.Ip = values[row.ReturnColumn];
  regs.Sp() = cfa;
  if (callerExact) *callerExact = row.SignalFrame;
  return true;
}

bool UnwindFramePointer32(TUnwindRegisters& regs, const TUnwindMemory& memory) {
  const uint64_t fp = regs.Fp();
  if (fp < regs.Sp() || (fp & 3) != 0 || fp > 0xFFFFFFFFull - 8) return false;
  uint32_t callerFp, returnAddress;
  if (!ReadWord(memory.Stack, uint32_t(fp), callerFp) || !ReadWord(memory.Stack, uint32_t(fp + 4), returnAddress))
    return false;
  regs.Fp() = callerFp;
  regs.Ip = returnAddress;
  regs.Sp() = fp + 8;
  return true;
}
