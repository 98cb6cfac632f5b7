// An upload's form as the server reads it: the first line is the request's Content-Type, the rest
// its body. The network cuts a body anywhere, so read whole and read in pieces of changing sizes
// the parser must give the very same parts, contents and verdict; its sinks are called in order
// (data only inside a part); nothing is read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/flreader/multipart_stream.h"

namespace {

struct TPart {
  std::string Name, FileName, Content;
  bool IsFile = false;
  bool Ended = false;
  bool operator==(const TPart&) const = default;
};

struct TResult {
  std::vector<TPart> Parts;
  bool Complete = false;
  std::string Error;
  bool operator==(const TResult&) const = default;
};

// Feeds body whole (seed 0), a byte at a time (seed 1) or in pieces of 1 to 97 bytes whose sizes
// follow from seed.
TResult Parse(const std::string& boundary, std::string_view body, uint32_t seed) {
  TResult result;
  bool open = false;
  TMultipartStream form(boundary, {[&](const TFormPart& p) {
                                     if (open) std::abort();
                                     result.Parts.push_back({p.Name, p.FileName, "", p.IsFile, false});
                                     open = true;
                                     return true;
                                   },
                                   [&](std::string_view bytes) {
                                     if (!open || bytes.empty()) std::abort();
                                     result.Parts.back().Content.append(bytes);
                                     return true;
                                   },
                                   [&]() {
                                     if (!open) std::abort();
                                     result.Parts.back().Ended = true;
                                     open = false;
                                     return true;
                                   }});
  size_t at = 0;
  while (at < body.size()) {
    size_t step = seed == 0 ? body.size() : 1;
    if (seed > 1) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      step = 1 + seed % 97;
    }
    if (!form.Feed(body.substr(at, step))) break;
    at += step;
  }
  result.Complete = form.Complete();
  result.Error = form.Error();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  const std::string boundary = TMultipartStream::BoundaryOf(input.substr(0, eol));
  if (boundary.empty()) return 0;
  const std::string_view body = input.substr(eol + 2);
  const TResult whole = Parse(boundary, body, 0);
  if (whole.Complete && !whole.Error.empty()) std::abort();
  if (!(Parse(boundary, body, 1) == whole)) std::abort();
  if (!(Parse(boundary, body, static_cast<uint32_t>(size) + 2) == whole)) std::abort();
  return 0;
}
