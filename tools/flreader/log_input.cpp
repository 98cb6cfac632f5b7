#include "tools/flreader/log_input.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "faultline/log/log_reader.h"
#include "faultline/log/log_storage.h"

namespace {

struct TFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;

std::string ReadWholeFile(const std::string& path) {
  TFile f(std::fopen(path.c_str(), "rb"));
  if (!f) throw ELogFileError("Cannot open file " + path);
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) out.append(buffer, n);
  if (std::ferror(f.get())) throw ELogFileError("Cannot read file " + path);
  return out;
}

bool EndsWith(const std::string& s, std::string_view end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    char c = s[s.size() - end.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

// Every report opens with the banner of the code that wrote it, "Faultline " and its version; a
// log is a run of reports, so it opens with the banner too.
constexpr std::string_view LogMagic = "Faultline ";

// What a delivery packs (its log, a screenshot and a few files) unpacks to far less. The cap keeps
// a small hostile archive from taking the reader's memory: deflate packs a run of zeros a
// thousand to one, so the server's largest upload could otherwise unpack to tens of gigabytes.
constexpr size_t MaxUnpackedBytes = size_t{256} << 20;

// An archive that cannot be read; Why() says what is wrong with it, what() names it too.
class EDamagedArchive : public std::runtime_error {
 public:
  EDamagedArchive(const std::string& why, const std::string& name)
      : std::runtime_error("damaged archive (" + why + "): " + name), why_(why) {}
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

// The tar inside a gzip file, inflated by zlib, which reads the gzip framing itself (every header
// field, and the trailer's check). A stream that is damaged, ends early or unpacks to more than
// the cap is a damaged archive; what follows the member is ignored.
std::string Unpack(std::string_view gzip, const std::string& name) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw EDamagedArchive("zlib cannot start", name);
  std::string out;
  size_t fed = 0;
  char chunk[65536];
  int rc = Z_OK;
  bool tooLarge = false;
  while (rc == Z_OK) {
    // zlib counts its input in 32 bits.
    if (zs.avail_in == 0 && fed < gzip.size()) {
      const size_t n = std::min<size_t>(gzip.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - zs.avail_out;
    if (out.size() + produced > MaxUnpackedBytes) {
      tooLarge = true;
      break;
    }
    out.append(chunk, produced);
  }
  const std::string why = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (tooLarge) throw EDamagedArchive("unpacks to more than " + std::to_string(MaxUnpackedBytes >> 20) + " MB", name);
  // Z_BUF_ERROR: the input ran out before the stream's end.
  if (rc == Z_BUF_ERROR) throw EDamagedArchive("its compressed data is cut short", name);
  if (rc != Z_STREAM_END)
    throw EDamagedArchive("its compressed data is damaged" + (why.empty() ? "" : ": " + why), name);
  return out;
}

struct TTarEntry {
  std::string Name;
  std::string_view Data;
};

// An octal header field: blanks before the digits (as the archive writer pads), digits, then a
// blank or zero byte.
uint64_t OctalField(std::string_view field) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  return v;
}

// The regular files of a tar stream. A header that runs past the end, or data that does, ends
// the archive as damaged.
std::vector<TTarEntry> TarEntries(std::string_view tar, const std::string& name) {
  std::vector<TTarEntry> entries;
  std::string longName;
  size_t p = 0;
  while (p + 512 <= tar.size()) {
    std::string_view h = tar.substr(p, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) return entries;  // the closing block
    const uint64_t size = OctalField(h.substr(124, 12));
    const char type = h[156];
    if (size > tar.size() - p - 512) throw EDamagedArchive("an entry runs past its end", name);
    std::string_view data = tar.substr(p + 512, static_cast<size_t>(size));
    std::string entryName(h.substr(0, 100));
    entryName.resize(entryName.find('\0') == std::string::npos ? entryName.size() : entryName.find('\0'));
    if (type == 'L') {
      longName.assign(data.substr(0, data.find('\0')));
    } else {
      if (!longName.empty()) entryName = std::move(longName);
      longName.clear();
      if (type == '0' || type == '\0') entries.push_back({entryName, data});
    }
    p += 512 + static_cast<size_t>((size + 511) / 512 * 512);
  }
  if (p != tar.size()) throw EDamagedArchive("cut short", name);
  return entries;
}

// Calls log with the name and bytes of every log of the archive that ForEachInputReport reads, in
// the order of the entries; extras (when given) receives the first screenshot.
void ForEachArchiveLog(std::string_view archive, const std::string& name, TArchiveExtras* extras,
                       const std::function<void(const std::string& entry, std::string_view bytes)>& log) {
  const std::string tar = Unpack(archive, name);
  const std::vector<TTarEntry> entries = TarEntries(tar, name);
  // The log copy keeps the log's extension (".flf", or a time-stamped name with it); an archive
  // of a program that names its log otherwise is read through every entry that is not one of the
  // other files a delivery packs.
  bool anyLog = false;
  for (const TTarEntry& e : entries) anyLog = anyLog || EndsWith(e.Name, ".flf");
  for (const TTarEntry& e : entries) {
    if (EndsWith(e.Name, ".png")) {
      if (extras && extras->ScreenshotName.empty()) {
        extras->ScreenshotName = e.Name;
        extras->Screenshot.assign(e.Data);
      }
      continue;
    }
    const bool isLog = anyLog ? EndsWith(e.Name, ".flf")
                              : !(EndsWith(e.Name, ".xml") || EndsWith(e.Name, ".html") || EndsWith(e.Name, ".htm"));
    if (isLog) log(e.Name, e.Data);
  }
}

// Takes the reports of one log and finds the first that does not open with the banner.
struct TLogCheck {
  int Reports = 0;
  std::string Problem;
  void operator()(std::string&& report) {
    ++Reports;
    if (Problem.empty() && report.compare(0, LogMagic.size(), LogMagic) != 0)
      Problem = "its report " + std::to_string(Reports) + " does not open with \"" + std::string(LogMagic) + "\"";
  }
  // The verdict on a log whose first bytes are head and whose every report was taken.
  std::string Verdict(std::string_view head) const {
    if (head.substr(0, LogMagic.size()) != LogMagic)
      return "it does not open with \"" + std::string(LogMagic) + "\" as every report does";
    if (Reports == 0) return "it holds no report";
    return Problem;
  }
};

}  // namespace

bool IsArchiveFile(const std::string& path) {
  TFile f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  unsigned char magic[2] = {0, 0};
  return std::fread(magic, 1, 2, f.get()) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

void ForEachArchiveReport(std::string_view archive, const std::string& name,
                          const std::function<void(std::string&& report)>& sink, TArchiveExtras* extras) {
  ForEachArchiveLog(archive, name, extras, [&](const std::string&, std::string_view bytes) {
    TLogSplitter splitter(sink);
    splitter.Feed(bytes);
    splitter.Finish();
  });
}

void ForEachInputReport(const std::string& path, const std::function<void(std::string&& report)>& sink,
                        TArchiveExtras* extras) {
  if (!IsArchiveFile(path)) {
    ForEachStoredReport(path, sink);
    return;
  }
  ForEachArchiveReport(ReadWholeFile(path), path, sink, extras);
}

std::string ArchiveProblem(std::string_view archive) {
  std::string problem;
  int logs = 0;
  try {
    ForEachArchiveLog(archive, "", nullptr, [&](const std::string& entry, std::string_view bytes) {
      ++logs;
      if (!problem.empty()) return;
      TLogCheck check;
      TLogSplitter splitter(std::ref(check));
      splitter.Feed(bytes);
      splitter.Finish();
      const std::string verdict = check.Verdict(bytes);
      // The name is the archive's own text: long enough to tell, never a page of it.
      if (!verdict.empty()) problem = "holds \"" + entry.substr(0, 100) + "\", which is not a log: " + verdict;
    });
  } catch (const EDamagedArchive& e) {
    return "is a damaged archive (" + e.Why() + ")";
  }
  if (logs == 0) return "is an archive without a log";
  return problem;
}

std::string ReportFileProblem(const std::string& path) {
  if (IsArchiveFile(path)) return ArchiveProblem(ReadWholeFile(path));
  std::string head(LogMagic.size(), '\0');
  {
    TFile f(std::fopen(path.c_str(), "rb"));
    if (!f) throw ELogFileError("Cannot open file " + path);
    head.resize(std::fread(head.data(), 1, head.size(), f.get()));
  }
  TLogCheck check;
  if (head == LogMagic) ForEachStoredReport(path, std::ref(check));
  const std::string verdict = check.Verdict(head);
  return verdict.empty() ? verdict : "is not a log: " + verdict;
}
