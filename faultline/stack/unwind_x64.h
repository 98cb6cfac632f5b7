#pragma once
// Unwinding x86-64 Windows frames with the tables every 64-bit image carries: the function table
// (.pdata, one entry per function) and the unwind information it points to (.xdata: how the
// prologue changed the stack and where it saved registers). Everything is read through the
// readers of TUnwindMemory, so a stack can be walked that is a copy, or another process's, and the
// reader is tested natively on hand-made tables.
//
// A walk looks up the function of each frame (FindX64Function with the image's table), unwinds
// it (UnwindX64Frame), and goes on with the caller. For a return address the lookup must use the
// address minus one: a call can be the last instruction of its function, and its return address
// is then the first byte after it. A function without a table entry is a leaf (no stack
// allocation, no saved register): where the thread stopped, its return address is at RSP; the
// caller of this unwinder handles that case, as it decides how far to trust a return address
// without an entry.
#include <cstdint>

#include "faultline/stack/unwind.h"

// One entry of an image's function table: RVAs. Begin <= rva < End is the covered code;
// UnwindInfo is the RVA of the unwind information, or, with its lowest bit set, of another entry
// whose information also describes this code (a fragment of a function placed apart from it).
struct TX64Function {
  uint32_t Begin = 0, End = 0, UnwindInfo = 0;
};

// Where the image loaded at `base` keeps its function table: the exception directory of its
// PE32+ headers. False for a PE32 image, for another machine than x86-64, and for an image
// without a table (or one that does not fit in the image).
bool ReadX64FunctionTable(uint64_t base, const TMemoryRead& code, uint32_t& tableRva, uint32_t& tableSize);

// The table entry whose [Begin, End) covers rva, by binary search over the entries (read through
// `code`). A damaged table (unsorted, unreadable) ends the search without a match in at most
// log2(entries) + 1 steps.
bool FindX64Function(uint64_t base, uint32_t tableRva, uint32_t tableSize, uint32_t rva, const TMemoryRead& code,
                     TX64Function& f);

// Unwinds one frame. `regs` hold the frame of the function `f` describes (image at `base`), at
// regs.Ip; on success they hold the caller's frame: Ip the return address, SP above it, and the
// registers the function saved restored from where it saved them (other registers keep their
// values, whether or not the caller may rely on them).
// `topFrame`: regs.Ip is where the thread stopped, which may be in the prologue (only what the
// prologue did so far is undone) or in an epilogue (the rest of the epilogue is carried out
// instead). Otherwise regs.Ip is a return address: the prologue has run completely.
// False, with regs unchanged, when the unwind information cannot be read, is of an unknown
// version or inconsistent, or a saved value cannot be read from memory.Stack.
bool UnwindX64Frame(TUnwindRegisters& regs, uint64_t base, const TX64Function& f, const TUnwindMemory& memory,
                    bool topFrame);
