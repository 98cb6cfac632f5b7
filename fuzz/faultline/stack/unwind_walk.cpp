// The exact stack walk over damaged or hostile unwind tables and stacks (a wrecked stack is what a
// fault leaves; a table may be damaged too): reading an image's tables (x86-64: the function table
// and its unwind information; i386: the call-frame information of .eh_frame) and walking a stack
// with them never reads outside the memory it is given, never loops, and every frame it gives lies
// above the one before. The first byte chooses the architecture (bit 0: x86-64), the next four
// the sizes of the unwind table's bytes and the code's that follow; the rest is the stack, whose
// first words give the start registers. The image around them is well formed, so that the fuzzer
// works on the tables.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "faultline/stack/stack_walk.h"

namespace {

constexpr uint64_t Base = 0x10000000;
constexpr uint32_t TableRva = 0x1000, MaxTable = 0x2000, CodeRva = TableRva + MaxTable, MaxCode = 0x2000;
constexpr uint32_t ImageSize = CodeRva + MaxCode;
constexpr uint64_t StackBase = 0x00200000;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A loaded image with one section: the table (".pdata", listed as the exception directory too,
// or ".eh_frame"), then the code.
std::vector<uint8_t> Image(bool is64, const uint8_t* table, size_t tableSize, const uint8_t* code, size_t codeSize) {
  std::vector<uint8_t> image(ImageSize, 0);
  image[0] = 'M', image[1] = 'Z';
  Put32(image, 60, 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  Put16(image, 0x84, is64 ? 0x8664 : 0x14C);
  Put16(image, 0x86, 1);
  const uint16_t optionalSize = is64 ? 0xF0 : 0xE0;
  Put16(image, 0x94, optionalSize);
  const size_t optional = 0x98;
  Put16(image, optional, is64 ? 0x20B : 0x10B);
  Put32(image, optional + 4, MaxCode);   // size of code
  Put32(image, optional + 20, CodeRva);  // base of code
  Put32(image, optional + 56, ImageSize);
  const size_t directories = is64 ? 112 : 96;
  Put32(image, optional + directories - 4, 16);
  if (is64) Put32(image, optional + directories + 24, TableRva), Put32(image, optional + directories + 28, tableSize);
  const size_t section = optional + optionalSize;
  std::memcpy(&image[section], is64 ? ".pdata\0\0" : ".eh_fram", 8);
  Put32(image, section + 8, static_cast<uint32_t>(tableSize));
  Put32(image, section + 12, TableRva);
  Put32(image, section + 16, static_cast<uint32_t>(tableSize));
  Put32(image, section + 36, 0x40000040);  // initialized data, readable
  if (tableSize) std::memcpy(&image[TableRva], table, tableSize);
  if (codeSize) std::memcpy(&image[CodeRva], code, codeSize);
  return image;
}

TMemoryRead Region(const std::vector<uint8_t>& bytes, uint64_t base) {
  return [&bytes, base](uint64_t address, void* buffer, size_t size) {
    if (address < base || address - base > bytes.size() || size > bytes.size() - (address - base)) return false;
    std::memcpy(buffer, bytes.data() + (address - base), size);
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool is64 = data[0] & 1;
  const uint8_t wordSize = is64 ? 8 : 4;
  // The split: the table's size and the code's (16 bits each, as far as the input goes), the
  // stack the rest.
  uint16_t sizes[2];
  std::memcpy(sizes, data + 1, 4);
  data += 5, size -= 5;
  const size_t tableSize = std::min<size_t>({sizes[0], size, MaxTable});
  const size_t codeSize = std::min<size_t>({sizes[1], size - tableSize, MaxCode});
  const uint8_t* table = data;
  const uint8_t* code = data + tableSize;
  const std::vector<uint8_t> image = Image(is64, table, tableSize, code, codeSize);
  std::vector<uint8_t> stack(data + tableSize + codeSize, data + size);
  if (stack.size() < 2u * wordSize) return 0;

  const TMemoryRead readCode = Region(image, Base);
  TUnwindModule module;
  if (!ReadUnwindModule(Base, readCode, module)) std::abort();  // the image around the tables is whole
  TUnwindRegisters start;
  uint64_t ip = 0, fp = 0;
  std::memcpy(&ip, stack.data(), wordSize);
  std::memcpy(&fp, stack.data() + wordSize, wordSize);
  start.Ip = Base + CodeRva + ip % MaxCode;
  start.Sp() = StackBase + 2 * wordSize;
  start.Fp() = StackBase + fp % stack.size();
  const uint64_t stackTop = StackBase + stack.size();
  const TStackWalk walk = WalkStack(start, wordSize, stackTop, TUnwindMemory{Region(stack, StackBase), readCode},
                                    [&](uint64_t a) { return a >= module.Base && a < module.End ? &module : nullptr; });
  if (walk.ReturnAddresses.size() > MaxWalkedFrames) std::abort();
  if (walk.Stop.Sp() < start.Sp()) std::abort();  // frames only move up the stack
  return 0;
}
