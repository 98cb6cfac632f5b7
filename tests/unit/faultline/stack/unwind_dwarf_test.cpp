// The DWARF unwinder of 32-bit code: hand-made CIE/FDE records over a fake stack (a prologue and
// epilogue at every instruction, a realigned frame, a call that ends its function, damaged
// records), and real images judged by objdump's own reading of their .eh_frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "faultline/stack/unwind_dwarf.h"

namespace {

constexpr uint32_t SectionBase = 0x00405000;
constexpr uint32_t StackBase = 0x00100000;
constexpr uint32_t S0 = StackBase + 0x800;  // the stack pointer at the entry of the function under test
constexpr uint32_t ReturnAddress = 0x00402345;
constexpr uint32_t CallerEbp = StackBase + 0x900, CallerEsi = 0x5151, CallerEbx = 0x3b3b, Eax = 0x1234;
constexpr uint32_t Garbage = 0xCCCCCCCC;

// Memory made of regions; anything else is unreadable.
struct TFakeMemory {
  std::map<uint64_t, std::vector<uint8_t>> Regions;

  bool Read(uint64_t address, void* buffer, size_t size) const {
    auto it = Regions.upper_bound(address);
    if (it == Regions.begin()) return false;
    --it;
    const uint64_t offset = address - it->first;
    if (offset > it->second.size() || size > it->second.size() - offset) return false;
    std::memcpy(buffer, it->second.data() + offset, size);
    return true;
  }
  void Write32(uint32_t address, uint32_t value) {
    auto it = std::prev(Regions.upper_bound(address));
    std::memcpy(it->second.data() + (address - it->first), &value, 4);
  }
  TMemoryRead Reader() const {
    return [this](uint64_t a, void* b, size_t n) { return Read(a, b, n); };
  }
};

// Builds an .eh_frame the way the toolchain lays it out: pc-relative signed 4-byte code addresses,
// code alignment 1, data alignment -4, the return address in column 8.
struct TEhBuilder {
  std::vector<uint8_t> Bytes;

  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Bytes.push_back(uint8_t(v >> (8 * i)));
  }
  void Finish(size_t lengthField) {
    while ((Bytes.size() - lengthField) % 4) Bytes.push_back(0);  // DW_CFA_nop
    const uint32_t length = uint32_t(Bytes.size() - lengthField - 4);
    std::memcpy(&Bytes[lengthField], &length, 4);
  }
  uint32_t Cie(const std::string& augmentation, const std::vector<uint8_t>& instructions) {
    const size_t at = Bytes.size();
    Put32(0);
    Put32(0);  // the CIE id
    Bytes.push_back(1);
    Bytes.insert(Bytes.end(), augmentation.begin(), augmentation.end());
    Bytes.insert(Bytes.end(), {0, 1, 0x7C, 8});  // NUL, code alignment 1, data alignment -4, column 8
    if (!augmentation.empty()) Bytes.insert(Bytes.end(), {1, 0x1B});  // 'R': pcrel | sdata4
    Bytes.insert(Bytes.end(), instructions.begin(), instructions.end());
    Finish(at);
    return uint32_t(at);
  }
  void Fde(uint32_t cie, uint32_t start, uint32_t length, const std::vector<uint8_t>& instructions) {
    const size_t at = Bytes.size();
    Put32(0);
    Put32(uint32_t(Bytes.size() - cie));
    Put32(start - (SectionBase + uint32_t(Bytes.size())));
    Put32(length);
    Bytes.push_back(0);  // no augmentation data
    Bytes.insert(Bytes.end(), instructions.begin(), instructions.end());
    Finish(at);
  }
};

// The CIE the compiler gives every 32-bit function: CFA = esp+4, the return address at CFA-4.
const std::vector<uint8_t> PlainCie = {0x0C, 4, 4, 0x88, 1};

// F (0x401000..0x401030): push ebp / mov ebp,esp / push esi / push ebx, a body, an epilogue
// (pop ebx / pop esi / pop ebp / ret) inside remember_state, then a second path that ends with a
// call, so its return address is the first byte of G.
// G (0x401030..0x401040): a leaf with no instructions of its own.
// H (0x401040..0x401060): a frame realigned the way main() is: the CFA kept in ECX, then in [ebp-4].
constexpr uint32_t F = 0x401000, G = 0x401030, H = 0x401040, K = 0x401080;
std::vector<uint8_t> HandMadeSection() {
  TEhBuilder b;
  const uint32_t cie = b.Cie("zR", PlainCie);
  b.Fde(cie, F, 0x30,
        {0x41, 0x0E, 8, 0x85, 2,  // 1: CFA esp+8, ebp at CFA-8
         0x42, 0x0D, 5,           // 3: CFA ebp+8
         0x41, 0x86, 3,           // 4: esi at CFA-12
         0x41, 0x83, 4,           // 5: ebx at CFA-16
         0x02, 0x1C, 0x0A, 0xC3,  // 0x21: remember_state, restore ebx
         0x41, 0xC6,              // 0x22: restore esi
         0x41, 0xC5, 0x0C, 4, 4,  // 0x23: restore ebp, CFA esp+4
         0x41, 0x0B});            // 0x24: restore_state
  b.Fde(cie, G, 0x10, {});
  b.Fde(cie, H, 0x20,
        {0x44, 0x0C, 1, 0,                     // 4: CFA ecx+0
         0x49, 0x10, 5, 2, 0x75, 0,            // 13: ebp at the address ebp+0
         0x41, 0x0F, 3, 0x75, 0x7C, 0x06});    // 14: CFA = [ebp-4]
  const uint32_t signal = b.Cie("zRS", PlainCie);
  b.Fde(signal, K, 0x10, {});
  b.Put32(0);
  return b.Bytes;
}

struct TWorld {
  TFakeMemory Memory;
  TWorld(const std::vector<uint8_t>& section) {
    Memory.Regions[SectionBase] = section;
    Memory.Regions[StackBase] = std::vector<uint8_t>(0x1000, 0xCC);
  }
  TUnwindMemory Unwind() const { return {Memory.Reader(), Memory.Reader()}; }
};

// Registers of a frame in F: the caller's values while they are live, garbage once saved.
struct TFrameCase {
  const char* What;
  uint32_t Ip;
  bool Exact;
  int32_t Sp;  // relative to S0
  bool FrameSet, EsiSaved, EbxSaved;
};

TEST(UnwindDwarf, EveryInstructionOfAPrologueAndEpilogueFindsTheCaller) {
  const TFrameCase cases[] = {
      {"entry", F, true, 0, false, false, false},
      {"after push ebp", F + 1, true, -4, false, false, false},
      {"after mov ebp,esp", F + 3, true, -4, true, false, false},
      {"after push esi", F + 4, true, -8, true, true, false},
      {"body", F + 0x10, true, -44, true, true, true},
      {"after pop ebx", F + 0x21, true, -8, true, true, false},
      {"after pop esi", F + 0x22, true, -4, true, false, false},
      {"at ret", F + 0x23, true, 0, false, false, false},
      {"second path (restore_state)", F + 0x24, true, -44, true, true, true},
      {"return address in the body", F + 0x10, false, -44, true, true, true},
      {"call that ends the function", G, false, -44, true, true, true},
  };
  for (const TFrameCase& c : cases) {
    SCOPED_TRACE(c.What);
    TWorld w(HandMadeSection());
    const uint32_t sp = S0 + c.Sp;
    // What the prologue stored; the words below the stack pointer are dead (garbage).
    w.Memory.Write32(S0, ReturnAddress);
    w.Memory.Write32(S0 - 4, CallerEbp);
    w.Memory.Write32(S0 - 8, CallerEsi);
    w.Memory.Write32(S0 - 12, CallerEbx);
    for (uint32_t a = StackBase; a < sp; a += 4) w.Memory.Write32(a, Garbage);
    TUnwindRegisters regs;
    regs.Ip = c.Ip;
    regs.Sp() = sp;
    regs.Fp() = c.FrameSet ? S0 - 4 : CallerEbp;
    regs.R[6] = c.EsiSaved ? Garbage : CallerEsi;
    regs.R[3] = c.EbxSaved ? Garbage : CallerEbx;
    regs.R[0] = Eax;

    TEhFrameIndex index(SectionBase, uint32_t(w.Memory.Regions[SectionBase].size()), w.Memory.Reader());
    bool callerExact = true;
    ASSERT_TRUE(index.Unwind(regs, w.Unwind(), c.Exact, &callerExact));
    EXPECT_EQ(regs.Ip, ReturnAddress);
    EXPECT_EQ(regs.Sp(), S0 + 4);
    EXPECT_EQ(regs.Fp(), CallerEbp);
    EXPECT_EQ(regs.R[6], CallerEsi);
    EXPECT_EQ(regs.R[3], CallerEbx);
    EXPECT_EQ(regs.R[0], Eax);  // no rule: the value stays
    EXPECT_FALSE(callerExact);
  }
}

TEST(UnwindDwarf, AnExactAddressAtAFunctionStartIsThatFunctions) {
  TWorld w(HandMadeSection());
  const uint32_t sp = S0 - 0x40;
  w.Memory.Write32(sp, 0x00402222);
  TEhFrameIndex index(SectionBase, uint32_t(w.Memory.Regions[SectionBase].size()), w.Memory.Reader());
  TUnwindRegisters regs;
  regs.Ip = G;
  regs.Sp() = sp;
  regs.Fp() = CallerEbp;
  ASSERT_TRUE(index.Unwind(regs, w.Unwind(), true));
  EXPECT_EQ(regs.Ip, 0x00402222u);
  EXPECT_EQ(regs.Sp(), sp + 4);
  EXPECT_EQ(regs.Fp(), CallerEbp);
}

TEST(UnwindDwarf, RealignedFrameThroughExpressions) {
  // lea ecx,[esp+4] / and esp,-16 / push [ecx-4] / push ebp / mov ebp,esp / push ecx
  const uint32_t ebp = S0 - 0x14;
  struct {
    uint32_t Ip;
    uint32_t Ebp;
  } cases[] = {{H + 4, CallerEbp}, {H + 0x14, ebp}};
  for (const auto& c : cases) {
    TWorld w(HandMadeSection());
    w.Memory.Write32(S0, ReturnAddress);
    w.Memory.Write32(ebp + 4, ReturnAddress);
    w.Memory.Write32(ebp, CallerEbp);
    w.Memory.Write32(ebp - 4, S0 + 4);
    TEhFrameIndex index(SectionBase, uint32_t(w.Memory.Regions[SectionBase].size()), w.Memory.Reader());
    TUnwindRegisters regs;
    regs.Ip = c.Ip;
    regs.Sp() = ebp - 0x20;
    regs.Fp() = c.Ebp;
    regs.R[1] = S0 + 4;
    ASSERT_TRUE(index.Unwind(regs, w.Unwind(), true)) << std::hex << c.Ip;
    EXPECT_EQ(regs.Ip, ReturnAddress);
    EXPECT_EQ(regs.Sp(), S0 + 4);
    EXPECT_EQ(regs.Fp(), CallerEbp);
  }
}

TEST(UnwindDwarf, SignalFrameMakesTheCallersAddressExact) {
  TWorld w(HandMadeSection());
  w.Memory.Write32(S0, F);
  TEhFrameIndex index(SectionBase, uint32_t(w.Memory.Regions[SectionBase].size()), w.Memory.Reader());
  TUnwindRegisters regs;
  regs.Ip = K + 4;
  regs.Sp() = S0;
  bool callerExact = false;
  ASSERT_TRUE(index.Unwind(regs, w.Unwind(), false, &callerExact));
  EXPECT_TRUE(callerExact);
  EXPECT_EQ(regs.Ip, F);
}

TEST(UnwindDwarf, FailuresLeaveTheRegistersAlone) {
  TWorld w(HandMadeSection());
  TEhFrameIndex index(SectionBase, uint32_t(w.Memory.Regions[SectionBase].size()), w.Memory.Reader());
  struct {
    const char* What;
    uint32_t Ip, Sp;
    bool Exact;
  } cases[] = {
      {"no FDE covers the address", 0x401070, S0, true},
      {"a return address at the first function's start (Ip - 1 is before it)", F, S0, false},
      {"the saved return address cannot be read", F + 0x10, 0x00200000, true},
  };
  for (const auto& c : cases) {
    TUnwindRegisters regs;
    regs.Ip = c.Ip;
    regs.Sp() = c.Sp;
    regs.Fp() = c.Sp == S0 ? CallerEbp : 0x00200000;
    const TUnwindRegisters before = regs;
    EXPECT_FALSE(index.Unwind(regs, w.Unwind(), c.Exact)) << c.What;
    EXPECT_EQ(std::memcmp(&regs, &before, sizeof regs), 0) << c.What;
  }
}

TEST(UnwindDwarf, DamagedRecords) {
  const std::vector<uint8_t> good = HandMadeSection();
  auto covers = [](const std::vector<uint8_t>& section, uint32_t pc) {
    TFakeMemory m;
    m.Regions[SectionBase] = section;
    TEhFrameIndex index(SectionBase, uint32_t(section.size()), m.Reader());
    TCfiRow row;
    return index.FindRow(pc, row);
  };
  auto at = [&](uint32_t fde) {  // the record offset of the fde-th FDE (0-based) of the first CIE
    uint32_t offset = 0;
    for (uint32_t i = 0; i <= fde; ++i) offset += 4 + uint32_t(good[offset] | good[offset + 1] << 8);
    return offset;
  };
  {  // The second FDE's length runs past the end: the first stays, nothing after it is found.
    std::vector<uint8_t> s = good;
    s[at(1) + 2] = 0x7F;
    EXPECT_TRUE(covers(s, F + 1));
    EXPECT_FALSE(covers(s, G));
    EXPECT_FALSE(covers(s, H));
  }
  {  // The second FDE names no CIE: it alone is lost.
    std::vector<uint8_t> s = good;
    s[at(1) + 4] += 4;
    EXPECT_TRUE(covers(s, F + 1));
    EXPECT_FALSE(covers(s, G));
    EXPECT_TRUE(covers(s, H));
  }
  {  // An instruction no unwinder knows: the rows from the one it belongs to on cannot be had.
    std::vector<uint8_t> s = good;
    s[at(0) + 4 + 4 + 4 + 4 + 1 + 5] = 0x3F;  // F's "advance_loc 2", the last instruction of the row at +1
    EXPECT_TRUE(covers(s, F));
    EXPECT_FALSE(covers(s, F + 1));
    EXPECT_TRUE(covers(s, G));
  }

  // Every single-byte change and every truncation: no crash, no hang, and a failed unwind leaves
  // the registers alone (the sanitizers watch the reads).
  std::vector<std::vector<uint8_t>> variants;
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80), uint8_t(0x7F), uint8_t(0x0B), uint8_t(good[i] ^ 1)}) {
      variants.push_back(good);
      variants.back()[i] = v;
    }
    variants.emplace_back(good.begin(), good.begin() + i);
  }
  for (const std::vector<uint8_t>& s : variants) {
    TWorld w(s);
    w.Memory.Write32(S0, ReturnAddress);
    TEhFrameIndex index(SectionBase, uint32_t(s.size()), w.Memory.Reader());
    for (uint32_t ip : {F, F + 4, F + 0x24, G, H + 0x14, K}) {
      for (bool exact : {true, false}) {
        TUnwindRegisters regs;
        regs.Ip = ip;
        regs.Sp() = S0;
        regs.Fp() = S0 - 4;
        const TUnwindRegisters before = regs;
        if (!index.Unwind(regs, w.Unwind(), exact)) {
          ASSERT_EQ(std::memcmp(&regs, &before, sizeof regs), 0);
        }
      }
    }
  }
}

TEST(UnwindDwarf, FramePointerChain) {
  struct {
    const char* What;
    uint32_t Sp, Ebp;
    bool Ok;
  } cases[] = {
      {"a frame", S0 - 0x20, S0 - 4, true},
      {"EBP below SP", S0, S0 - 4, false},
      {"EBP unaligned", S0 - 0x20, S0 - 2, false},
      {"EBP unreadable", S0 - 0x20, 0x00300000, false},
  };
  for (const auto& c : cases) {
    TWorld w({});
    w.Memory.Write32(S0 - 4, CallerEbp);
    w.Memory.Write32(S0, ReturnAddress);
    TUnwindRegisters regs;
    regs.Sp() = c.Sp;
    regs.Fp() = c.Ebp;
    regs.Ip = F + 0x10;
    const TUnwindRegisters before = regs;
    EXPECT_EQ(UnwindFramePointer32(regs, w.Unwind()), c.Ok) << c.What;
    if (c.Ok) {
      EXPECT_EQ(regs.Ip, ReturnAddress);
      EXPECT_EQ(regs.Sp(), S0 + 4);
      EXPECT_EQ(regs.Fp(), CallerEbp);
    } else {
      EXPECT_EQ(std::memcmp(&regs, &before, sizeof regs), 0) << c.What;
    }
  }
}

// ---- Real images, judged by objdump ----

#ifndef TARN_EH_FRAME_PROGRAMS
#define TARN_EH_FRAME_PROGRAMS ""
#endif
constexpr const char* WineDll = "/usr/lib/i386-linux-gnu/wine/i386-windows/ntdll.dll";

std::vector<std::string> Images() {
  std::vector<std::string> images{WineDll};
  std::stringstream list(TARN_EH_FRAME_PROGRAMS);  // "|"-separated
  for (std::string p; std::getline(list, p, '|');) {
    if (!p.empty()) images.push_back(p);
  }
  return images;
}

uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= f.size()) std::memcpy(&v, &f[at], 4);
  return v;
}

// Maps a PE file as the loader would: the headers, then each section's data at its address.
bool MapImage(const std::string& path, TFakeMemory& memory, uint32_t& base) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < 0x200) return false;
  const uint32_t pe = Le32(f, 60);
  const uint32_t sections = Le32(f, pe + 6) & 0xFFFF, optional = Le32(f, pe + 20) & 0xFFFF;
  base = Le32(f, pe + 24 + 28);
  const uint32_t headers = Le32(f, pe + 24 + 60);
  memory.Regions[base].assign(f.begin(), f.begin() + std::min<size_t>(headers, f.size()));
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t s = pe + 24 + optional + 40 * i;
    const uint32_t virtualSize = Le32(f, s + 8), rva = Le32(f, s + 12), rawSize = Le32(f, s + 16),
                   rawOffset = Le32(f, s + 20), flags = Le32(f, s + 36);
    if (flags & 0x02000000) continue;  // discardable: debug information
    std::vector<uint8_t>& data = memory.Regions[base + rva];
    data.assign(std::max(virtualSize, rawSize), 0);
    const size_t n = std::min<size_t>({rawSize, virtualSize, f.size() - std::min<size_t>(rawOffset, f.size())});
    std::memcpy(data.data(), f.data() + rawOffset, n);
  }
  return true;
}

std::string RunObjdump(const std::string& args) {
  for (const char* tool : {"objdump", "i686-w64-mingw32-objdump"}) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((std::string(tool) + " " + args + " 2>/dev/null").c_str(), "r"),
                                               pclose);
    if (!pipe) continue;
    std::string out;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    if (!out.empty()) return out;
  }
  return {};
}

// A rule as objdump's interpreted table prints it.
std::string Render(const TCfiRule& r) {
  static const char* const names[CfiColumns] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};
  char text[32];
  switch (r.Kind) {
    case TCfiRule::Unset:
    case TCfiRule::Undefined: return "u";
    case TCfiRule::SameValue: return "s";
    case TCfiRule::Offset: std::snprintf(text, sizeof text, "c%+d", r.Value); return text;
    case TCfiRule::ValOffset: std::snprintf(text, sizeof text, "v%+d", r.Value); return text;
    case TCfiRule::Register: return names[r.Value];
    case TCfiRule::Expression: return "exp";
    case TCfiRule::ValExpression: return "vexp";
    default: return "?";
  }
}

std::string RenderCfa(const TCfiRow& row) {
  static const char* const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  if (!row.HasCfa) return "?";
  if (row.CfaIsExpression) return "exp";
  return names[row.CfaRegister] + std::string(row.CfaOffset < 0 ? "" : "+") + std::to_string(row.CfaOffset);
}

int Column(const std::string& name) {
  static const char* const names[CfiColumns] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "ra"};
  for (int i = 0; i < CfiColumns; ++i) {
    if (name == names[i]) return i;
  }
  return -1;
}

struct TTable {
  std::vector<std::string> Columns;                            // after LOC
  std::vector<std::pair<uint32_t, std::vector<std::string>>> Rows;  // location, then one cell per column
};

// Every row of every FDE, at its first address and at its last, against objdump's table (an FDE
// without instructions of its own against its CIE's).
TEST(UnwindDwarf, RulesAgreeWithObjdump) {
  size_t checked = 0;
  for (const std::string& image : Images()) {
    if (!std::filesystem::exists(image)) {
      std::printf("[ skipped  ] %s: no such file\n", image.c_str());
      continue;
    }
    const std::string listing = RunObjdump("--dwarf=frames-interp '" + image + "'");
    if (listing.empty()) GTEST_SKIP() << "objdump is missing";
    TFakeMemory memory;
    uint32_t base = 0;
    ASSERT_TRUE(MapImage(image, memory, base)) << image;
    uint64_t address = 0;
    uint32_t size = 0;
    ASSERT_TRUE(FindEhFrame(base, memory.Reader(), address, size)) << image;
    TEhFrameIndex index(address, size, memory.Reader());

    std::map<std::string, TTable> cies;
    size_t fdes = 0, rows = 0, failures = 0;
    std::istringstream in(listing);
    std::string line;
    auto check = [&](uint32_t start, uint32_t end, const TTable& t) {
      ++fdes;
      for (size_t r = 0; r < t.Rows.size(); ++r) {
        const uint32_t next = r + 1 < t.Rows.size() ? t.Rows[r + 1].first : end;
        if (next == t.Rows[r].first) continue;  // a row no address holds
        const uint32_t from = t.Rows.size() == 1 && t.Rows[r].first == 0 ? start : t.Rows[r].first;
        for (uint32_t pc : {from, next - 1}) {
          TCfiRow row;
          std::string mine, theirs;
          if (index.FindRow(pc, row)) {
            mine = RenderCfa(row);
            for (size_t c = 0; c < t.Columns.size(); ++c) {
              const int column = Column(t.Columns[c]);
              if (column >= 0) mine += " " + Render(row.Rules[column]);
            }
          } else {
            mine = "(no row)";
          }
          theirs = t.Rows[r].second[0];
          for (size_t c = 0; c < t.Columns.size(); ++c) {
            if (Column(t.Columns[c]) >= 0) theirs += " " + t.Rows[r].second[c + 1];
          }
          ++rows;
          if (mine != theirs && ++failures <= 10) {
            ADD_FAILURE() << image << " at " << std::hex << pc << ": objdump " << theirs << ", ours " << mine;
          }
        }
      }
    };
    // Blocks: "off len id FDE cie=X pc=A..B" or "off len id CIE ...", then "LOC CFA cols", then rows.
    std::string kind, cieOf, cieKey;
    uint32_t start = 0, end = 0;
    TTable table;
    auto flush = [&] {
      if (kind == "CIE") cies[cieKey] = table;
      if (kind == "FDE") check(start, end, table.Rows.empty() ? cies[cieOf] : table);
      kind.clear();
      table = {};
    };
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      if (w.size() >= 4 && (w[3] == "CIE" || w[3] == "FDE")) {
        flush();
        kind = w[3];
        cieKey = w[0];
        if (kind == "FDE" && w.size() >= 6 && w[4].rfind("cie=", 0) == 0 && w[5].rfind("pc=", 0) == 0) {
          cieOf = w[4].substr(4);
          start = uint32_t(std::stoul(w[5].substr(3), nullptr, 16));
          end = uint32_t(std::stoul(w[5].substr(w[5].find("..") + 2), nullptr, 16));
        }
      } else if (!kind.empty() && w.size() >= 2 && w[0] == "LOC") {
        table.Columns.assign(w.begin() + 2, w.end());
      } else if (!kind.empty() && w.size() == table.Columns.size() + 2 && w[0].size() == 8 &&
                 w[0].find_first_not_of("0123456789abcdef") == std::string::npos) {
        table.Rows.push_back({uint32_t(std::stoul(w[0], nullptr, 16)), {w.begin() + 1, w.end()}});
      }
    }
    flush();
    std::printf("[ objdump  ] %s: %zu FDEs, %zu row addresses compared, %zu disagree\n", image.c_str(), fdes, rows,
                failures);
    EXPECT_GT(fdes, 10u) << image;
    EXPECT_EQ(failures, 0u) << image;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no 32-bit image with .eh_frame found";
}

// The section is found by its content under the name the loaded headers give it ("/4": the long
// name lives in the string table, which is not loaded); a section whose content is no CIE is not it.
TEST(UnwindDwarf, FindsTheLoadedEhFrameOfARealImage) {
  if (!std::filesystem::exists(WineDll)) GTEST_SKIP() << WineDll << " is missing";
  const std::string headers = RunObjdump("-h '" + std::string(WineDll) + "'");
  if (headers.empty()) GTEST_SKIP() << "objdump is missing";
  // " 4 .eh_frame     0000efe0  7bc7f000 ..."
  const size_t at = headers.find(" .eh_frame ");
  ASSERT_NE(at, std::string::npos);
  std::istringstream words(headers.substr(at));
  std::string name, sizeText, vmaText;
  words >> name >> sizeText >> vmaText;

  TFakeMemory memory;
  uint32_t base = 0;
  ASSERT_TRUE(MapImage(WineDll, memory, base));
  uint64_t address = 0;
  uint32_t size = 0;
  ASSERT_TRUE(FindEhFrame(base, memory.Reader(), address, size));
  EXPECT_EQ(address, std::stoul(vmaText, nullptr, 16));
  EXPECT_EQ(size, std::stoul(sizeText, nullptr, 16));

  memory.Regions[address][4] = 1;  // the first record's id: no longer a CIE
  EXPECT_FALSE(FindEhFrame(base, memory.Reader(), address, size));
}

}  // namespace
