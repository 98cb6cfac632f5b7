// The options record: byte helpers, string scrambling, and save/load of TFaultModuleOptions with
// the rules for records written by older builds.
#include "faultline/options/options_record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "faultline/options/container.h"
#include "faultline/options/options.h"

namespace {

// "FLX1" as written by WriteUInt32 (little-endian): the start of the added options.
constexpr uint32_t AddedOptionsMagic = 0x31584C46;

// A numeric added option: damage (not digits, or above the highest value the option takes) is
// an error, as for the record's fixed fields.
uint8_t AddedNumber(const std::string& value, unsigned highest) {
  // Takes one to three decimal digits, so n stays below 1000. For example, "2" with highest 2
  // gives 2, while "3", "" and "1a" throw. n is used only when ok still holds.
  unsigned n = 0;
  bool ok = !value.empty() && value.size() <= 3;
  for (char c : value) {
    ok = ok && c >= '0' && c <= '9';
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // The value is cut to 16 characters so that a damaged record cannot make the message arbitrarily
  // long.
  if (!ok || n > highest)
    throw EFaultContainerError("Options data damaged: the added option value \"" + value.substr(0, 16) +
                               "\" is not a number from 0 to " + std::to_string(highest) + ".");
  return static_cast<uint8_t>(n);
}

// Reports the read offset, the bytes asked for and the bytes left; ReadBytes throws it before
// moving its position.
[[noreturn]] void Truncated(size_t pos, size_t wanted, size_t remaining) {
  throw EFaultContainerError("Options data ends early: " + std::to_string(wanted) +
                             " byte(s) needed at offset " + std::to_string(pos) + ", " +
                             std::to_string(remaining) + " left.");
}

// Records older than 500 kept 32 item bits in a different order; three groups of the old
// numbering were dropped and the rest moved down.
TItemVisibility ConvertOldItemVisibility(const TItemVisibility& old) {
  std::string bits;
  // Bit i comes from bit i%8 of byte i/8, lowest bit first.
  for (int i = 0; i < 40; ++i) bits += (old[i / 8] >> (i % 8)) & 1 ? '1' : '0';
  // Each erase counts in the already shortened string, so the old bits dropped are 4, 20 to 22 and
  // 27 to 31. Every later bit moves down by the number dropped before it.
  bits.erase(4, 1);
  bits.erase(19, 3);
  bits.erase(23, 5);
  // Starts zeroed: only the 31 bits left in the string are set from it, and the positions past
  // them stay 0.
  TItemVisibility result{};
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k] == '1') result[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  return result;
}

// Whether text `i` is stored in a record of version `v`.
bool TextStored(int i, uint16_t v) {
  // Text 17 is stored from version 420 on and text 16 from 421. One set, including every text from
  // 75 up, needs 450, and another set, e.g. text 89, needs 500. LoadFromStream reads texts in
  // index order and skips absent ones, so these rules fix where each text sits in an earlier
  // record.
  if (i == 17 && v < 420) return false;
  if (i == 16 && v < 421) return false;
  if (v < 450) {
    if ((i >= 8 && i <= 11) || (i >= 18 && i <= 20) || i == 26 || i == 41 || i == 52 ||
        i == 47 || i == 48 || i >= 75)
      return false;
  }
  if (v < 500) {
    if (i == 12 || i == 13 || i == 21 || i == 27 || (i >= 46 && i <= 48) ||
        (i >= 54 && i <= 61) || (i >= 68 && i <= 74) || i == 89 || i == 94 || i == 95)
      return false;
  }
  return true;
}

uint8_t WithBit(uint8_t flags, uint8_t bit, bool on) {
  // Sets the bit when on and clears it otherwise; all other bits are kept.
  return on ? static_cast<uint8_t>(flags | bit) : static_cast<uint8_t>(flags & ~bit);
}

uint16_t WithBit16(uint16_t flags, uint16_t bit, bool on) {
  return on ? static_cast<uint16_t>(flags | bit) : static_cast<uint16_t>(flags & ~bit);
}

}  // namespace

// --- byte helpers ----------------------------------------------------------------------------

std::string_view TFaultRecordReader::ReadBytes(size_t count) {
  // A short read throws without advancing pos_, so the position still points at the unread data.
  if (count > Remaining()) Truncated(pos_, count, Remaining());
  std::string_view result = bytes_.substr(pos_, count);
  pos_ += count;
  return result;
}

uint8_t TFaultRecordReader::ReadByte() { return static_cast<uint8_t>(ReadBytes(1)[0]); }

uint16_t TFaultRecordReader::ReadUInt16() {
  std::string_view b = ReadBytes(2);
  // Little-endian: the bytes 0x34 0x12 give 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
}

uint32_t TFaultRecordReader::ReadUInt32() {
  std::string_view b = ReadBytes(4);
  uint32_t v = 0;
  // Walking from byte 3 down to byte 0 makes byte 0 the lowest; the bytes 01 00 00 00 give 1.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[i]);
  return v;
}

double TFaultRecordReader::ReadDouble() {
  std::string_view b = ReadBytes(8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[i]);
  double d;
  // The 8 bytes are the double's bit pattern, copied with memcpy. WriteDouble stores the pattern
  // the same way, so values round-trip exactly.
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// A string is a 32-bit little-endian length, then that many scrambled bytes, with no terminator.
// WriteRecordString produces the same form.
std::string TFaultRecordReader::ReadString() {
  size_t at = pos_;
  uint32_t length = ReadUInt32();
  if (length > Remaining()) {
    // Rewinding to before the length word leaves the reader at the string's start, the offset the
    // message names.
    pos_ = at;
    throw EFaultContainerError("Options data damaged: a text of " + std::to_string(length) +
                               " byte(s) at offset " + std::to_string(at) + " runs past the end (" +
                               std::to_string(Remaining()) + " byte(s) left).");
  }
  // The XOR that scrambles also unscrambles, since applying it twice restores each byte.
  return ScrambleRecordString(ReadBytes(length));
}

void WriteByte(std::string& out, uint8_t value) { out += static_cast<char>(value); }

void WriteUInt16(std::string& out, uint16_t value) {
  // Low byte first, as ReadUInt16 expects.
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void WriteUInt32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void WriteDouble(std::string& out, double value) {
  uint64_t v;
  std::memcpy(&v, &value, sizeof v);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string RecordStringStored(std::string_view text) {
  // Drops one trailing CRLF: "abc\r\n" is stored as "abc" and "\r\n" as empty. This happens only
  // when the first CRLF in the text is the one at its end; a text with an earlier CRLF is stored
  // as given.
  size_t crlf = text.find("\r\n");
  if (text.size() > 1 && crlf != std::string_view::npos && crlf == text.size() - 2)
    return std::string(text.substr(0, text.size() - 2));
  return std::string(text);
}

std::string ScrambleRecordString(std::string_view text) {
  std::string s(text);
  // XOR with FaultRecordScrambleByte, byte by byte; the length does not change.
  for (char& c : s) c = static_cast<char>(static_cast<uint8_t>(c) ^ FaultRecordScrambleByte);
  return s;
}

void WriteRecordString(std::string& out, std::string_view text) {
  std::string stored = RecordStringStored(text);
  // The length word counts the stored bytes after the CRLF drop, so it matches what ReadString
  // later takes.
  WriteUInt32(out, static_cast<uint32_t>(stored.size()));
  out += ScrambleRecordString(stored);
}

// --- save / load -----------------------------------------------------------------------------

void TFaultModuleOptions::SaveToStream(std::string& s) const {
  // The field order here is the layout LoadFromStream reads for version 500 and later. Moving a
  // field, or changing its width, shifts every field after it.
  WriteByte(s, logOn_);
  WriteByte(s, filterOn_);
  WriteByte(s, logSections_);
  WriteByte(s, logAppend_);
  WriteByte(s, logSaved_);
  WriteByte(s, firstDialogPage_);
  WriteByte(s, freezeWatch_);
  // Signed values are stored as their 32-bit two's-complement pattern.
  WriteUInt32(s, static_cast<uint32_t>(freezeSeconds_));
  WriteRecordString(s, freezeText_);
  WriteRecordString(s, mailSender_);
  WriteRecordString(s, mailServer_);
  WriteUInt16(s, mailServerPort_);
  WriteRecordString(s, mailServerUser_);
  WriteRecordString(s, mailServerPassword_);
  WriteByte(s, terminateAction_);
  WriteByte(s, terminateButtonShown_);
  WriteUInt32(s, static_cast<uint32_t>(logMaxReports_));
  WriteUInt32(s, static_cast<uint32_t>(terminateButtonAfter_));
  WriteRecordString(s, mailTo_);
  WriteRecordString(s, mailSubject_);
  WriteByte(s, mailMode_);
  // The five visibility bytes go out raw, with no length word, in the order LoadFromStream reads
  // them back.
  s.append(reinterpret_cast<const char*>(itemVisibility_.data()), itemVisibility_.size());
  WriteRecordString(s, logPath_);
  WriteByte(s, uploadMode_);
  WriteRecordString(s, uploadUrl_);
  WriteRecordString(s, uploadUser_);
  WriteRecordString(s, uploadPassword_);
  WriteUInt32(s, uploadPort_);
  WriteRecordString(s, extraFiles_);
  WriteUInt16(s, sendFlags_);
  WriteByte(s, dialogFlags_);
  WriteUInt32(s, static_cast<uint32_t>(dialogCloseSeconds_));
  WriteRecordString(s, supportLink_);
  WriteRecordString(s, pageTemplate_);
  WriteByte(s, stackFlags_);
  WriteByte(s, handlingFlags_);
  WriteByte(s, crashAction_);
  WriteUInt32(s, static_cast<uint32_t>(crashCount_));
  WriteUInt32(s, static_cast<uint32_t>(crashMinutes_));
  // The shorter list is padded with empty strings so that each pair has both halves. Two classes
  // and no texts, for example, write two pairs with empty texts.
  size_t pairs = std::max(filterClasses_.size(), filterTexts_.size());
  WriteUInt32(s, static_cast<uint32_t>(pairs));
  for (size_t i = 0; i < pairs; ++i) {
    WriteRecordString(s, i < filterClasses_.size() ? filterClasses_[i] : std::string());
    WriteRecordString(s, i < filterTexts_.size() ? filterTexts_[i] : std::string());
  }
  WriteRecordString(s, mailBody_);
  // Every text is written, in index order; TextStored tells which of them earlier versions held.
  for (const std::string& text : texts_) WriteRecordString(s, text);
  // Options added since the layout was fixed follow as named values, written only when one differs
  // from its default: a record without them is byte for byte what it always was, and a reader
  // that knows none of them stops before them.
  std::vector<std::pair<std::string, std::string>> added;
  // Only values that differ from their defaults are listed.
  if (mailFallbackDns_ != DefaultMailFallbackDns) added.emplace_back("MailFallbackDns", mailFallbackDns_);
  if (minidumpMode_ != 0) added.emplace_back("MinidumpMode", std::to_string(minidumpMode_));
  if (resendKept_) added.emplace_back("ResendKept", "1");
  if (watcher_) added.emplace_back("Watcher", "1");
  if (watcherDebugger_) added.emplace_back("WatcherDebugger", "1");
  if (!added.empty()) {
    // A marker word, then the count, then a name string and a value string per option.
    // LoadFromStream peeks at the marker before reading any of it.
    WriteUInt32(s, AddedOptionsMagic);
    WriteUInt32(s, static_cast<uint32_t>(added.size()));
    for (const auto& [name, value] : added) {
      WriteRecordString(s, name);
      WriteRecordString(s, value);
    }
  }
}

// Reads a record of version v: each field is read only in the versions that stored it, and earlier
// forms are converted. The reads must therefore stay in exactly this order.
void TFaultModuleOptions::LoadFromStream(TFaultRecordReader& r, uint16_t v) {
  InUpdate(*this, [&] {
    SetLogOn(r.ReadBool());
    SetFilterOn(r.ReadBool());
    SetLogSections(r.ReadByte());
    // Below 500 a separate byte held what is now DialogFlags bit 0x01. Below 450 its sense was
    // inverted, so a stored 0 sets the bit.
    if (v < 500) {
      uint8_t b = r.ReadByte();
      if (v < 450) b ^= 1;
      SetDialogFlags(WithBit(DialogFlags(), 0x01, b != 0));
    }
    SetLogAppend(r.ReadBool());
    if (v >= 450 && v < 500) {
      // Records of versions 450 to 499 hold three bytes, in this order, for SendFlags bits 0x04,
      // 0x10 and 0x01.
      for (uint16_t bit : {uint16_t{0x04}, uint16_t{0x10}, uint16_t{0x01}})
        SetSendFlags(WithBit16(SendFlags(), bit, r.ReadByte() != 0));
    }
    if (v >= 401) {
      SetLogSaved(r.ReadBool());
      SetFirstDialogPage(r.ReadByte());
    }
    if (v >= 403 && v < 500) SetDialogFlags(WithBit(DialogFlags(), 0x80, r.ReadByte() != 0));
    if (v >= 420) {
      StoreFreezeWatch(r.ReadBool());
      int32_t seconds = r.ReadInt32();
      // Below 422 the value was in milliseconds, so 5000 becomes 5.
      SetFreezeSeconds(v < 422 ? seconds / 1000 : seconds);
      SetFreezeText(r.ReadString());
      if (v >= 450) SetMailSender(r.ReadString());
      SetMailServer(r.ReadString());
    }
    if (v >= 450) SetMailServerPort(r.ReadUInt16());
    if (v >= 421) {
      SetMailServerUser(r.ReadString());
      SetMailServerPassword(r.ReadString());
      SetTerminateAction(r.ReadByte());
    }
    SetTerminateButtonShown(r.ReadBool());
    SetLogMaxReports(r.ReadInt32());
    SetTerminateButtonAfter(r.ReadInt32());
    SetMailTo(r.ReadString());
    SetMailSubject(r.ReadString());
    SetMailMode(r.ReadByte());
    // Earlier mail modes are mapped by whether a mail server is set: none gives 1, one gives 2.
    // For versions from 420 this relies on MailServer having been read above.
    if (v < 450 && MailMode() != 0) SetMailMode(MailServer().empty() ? 1 : 2);
    if (v >= 500) {
      // From 500 on, five raw bytes. Earlier records hold four, which overwrite the first four of
      // the current value before ConvertOldItemVisibility renumbers the bits.
      std::string_view b = r.ReadBytes(5);
      TItemVisibility items;
      for (int i = 0; i < 5; ++i) items[i] = static_cast<uint8_t>(b[i]);
      SetItemVisibility(items);
    } else {
      std::string_view b = r.ReadBytes(4);
      TItemVisibility items = ItemVisibility();
      for (int i = 0; i < 4; ++i) items[i] = static_cast<uint8_t>(b[i]);
      SetItemVisibility(ConvertOldItemVisibility(items));
    }
    // Earlier records keep one more byte here, which is passed over unread.
    if (v < 450) r.Skip(1);
    SetLogPath(r.ReadString());
    if (v >= 500) {
      SetUploadMode(r.ReadByte());
      SetUploadUrl(r.ReadString());
      SetUploadUser(r.ReadString());
      SetUploadPassword(r.ReadString());
      SetUploadPort(r.ReadUInt32());
      SetExtraFiles(r.ReadString());
      SetSendFlags(r.ReadUInt16());
      SetDialogFlags(r.ReadByte());
      SetDialogCloseSeconds(r.ReadInt32());
      SetSupportLink(r.ReadString());
      SetPageTemplate(r.ReadString());
      SetStackFlags(r.ReadByte());
      SetHandlingFlags(r.ReadByte());
      SetCrashAction(r.ReadByte());
      SetCrashCount(r.ReadInt32());
      SetCrashMinutes(r.ReadInt32());
    }
    // Cleared first so that the stored pairs replace the filter entirely.
    ClearFilter();
    uint32_t pairs = r.ReadUInt32();
    // Each pair takes at least its two length words: a count the bytes cannot hold is damage,
    // not a reason to loop four billion times.
    if (pairs > r.Remaining() / 8)
      throw EFaultContainerError("Options data damaged: " + std::to_string(pairs) +
                                 " filter entries cannot fit in the " +
                                 std::to_string(r.Remaining()) + " byte(s) left.");
    std::vector<std::string> classes, texts;
    for (uint32_t i = 0; i < pairs; ++i) {
      classes.push_back(r.ReadString());
      texts.push_back(r.ReadString());
    }
    SetFilter(std::move(classes), std::move(texts));
    SetMailBody(r.ReadString());
    // Texts a version did not store keep their current values.
    for (int i = 0; i < FaultTextCount; ++i)
      if (TextStored(i, v)) SetText(i, r.ReadString());
    // Added options (see SaveToStream), only in today's layout, which stores the record with its
    // length (older layouts have other data right after the texts). Names this build does not
    // know are passed over.
    if (v >= FaultContainerVersion && r.Remaining() >= 8 && TFaultRecordReader(r.Rest()).ReadUInt32() == AddedOptionsMagic) {
      // The marker was peeked through a separate reader over the rest, so r has not moved yet;
      // this skip passes over the marker.
      r.Skip(4);
      const uint32_t count = r.ReadUInt32();
      // The same bound as for filter pairs: each name and value takes at least two length words, 8
      // bytes, so with 20 bytes left more than 2 options is damage.
      if (count > r.Remaining() / 8)
        throw EFaultContainerError("Options data damaged: " + std::to_string(count) +
                                   " added options cannot fit in the " + std::to_string(r.Remaining()) + " byte(s) left.");
      for (uint32_t i = 0; i < count; ++i) {
        const std::string name = r.ReadString();
        std::string value = r.ReadString();
        if (name == "MailFallbackDns") SetMailFallbackDns(std::move(value));
        else if (name == "MinidumpMode") SetMinidumpMode(AddedNumber(value, 2));
        else if (name == "ResendKept") SetResendKept(AddedNumber(value, 1) != 0);
        else if (name == "Watcher") SetWatcher(AddedNumber(value, 1) != 0);
        else if (name == "WatcherDebugger") SetWatcherDebugger(AddedNumber(value, 1) != 0);
      }
    }
  });
}
