// A report archive as an upload brings it to the server: unpacking, the tar headers and the logs
// inside must stay inside the bytes and the memory cap, and an archive the server's check lets
// through must read without error as reports that each open with the banner.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "faultline/codecs/gzip.h"
#include "tools/flreader/log_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  // Mutated deflate data rarely unpacks, so the tar headers would hardly be reached: bytes that
  // do not start like gzip are taken as the tar itself and packed here first.
  std::string packed;
  if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) {
    packed = GzipCompress(archive, "fuzz.tgz");
    archive = packed;
  }
  std::vector<std::string> reports;
  TArchiveExtras extras;
  bool read = true;
  try {
    ForEachArchiveReport(archive, "fuzz.tgz", [&](std::string&& report) { reports.push_back(std::move(report)); },
                         &extras);
  } catch (const std::exception&) {
    read = false;
  }
  if (!ArchiveProblem(archive).empty()) return 0;
  if (!read || reports.empty()) std::abort();
  for (const std::string& r : reports)
    if (r.compare(0, 10, "Faultline ") != 0) std::abort();
  return 0;
}
