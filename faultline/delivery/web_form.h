#pragma once
// The portable half of web delivery: the upload address taken apart, and the multipart form body
// that an HTTP or HTTPS upload posts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faultline/delivery/file_access.h"
#include "rtl/exception.h"

// The parts of an upload address "scheme://user:password@host:port/path". Path has neither its
// leading nor its final "/"; Port is 0 when the address names none.
struct TUploadAddress {
  std::string Scheme;
  std::string User;
  std::string Password;
  std::string Host;
  std::string Path;
  uint16_t Port = 0;
};

// Takes address apart after trimming blanks. The scheme is the text before "://" when it consists
// of letters, digits, "+", "-" and "."; the authority runs up to the next "/"; user and password
// come only from text before the last "@" of the authority (split at the first ":"); a port is
// ":" and digits at the end of the authority ("[...]" hosts keep their colons). nullopt when the
// host is empty or the port is not a number from 1 to 65535.
std::optional<TUploadAddress> SplitUploadAddress(std::string_view address);

// Raised when no boundary could be found that occurs in none of the form's contents.
class EFaultFormError : public Exception {
 public:
  using Exception::Exception;
};

// 27 "-" and three groups of 4 upper-case hexadecimal digits.
std::string FormBoundary(uint16_t a, uint16_t b, uint16_t c);

// A field name or file name as it goes between the quotes of a Content-Disposition header: CR, LF
// and "\"" are written as %0D, %0A and %22 (the escaping browsers use for form-data), so that a
// name can neither end the header line nor close its quotes early.
std::string FormQuotedName(std::string_view name);

struct TFormBody {
  std::string Boundary;
  std::string Body;
};

// Returns a pseudo-random number from 0 to 65534.
using TFormRandom = std::function<uint16_t()>;

// The multipart/form-data body: one part per field pair (up to the shorter of the two lists), then
// one part "fl_upload_file_<i>" per file of files that exists (i its position in files; the
// filename is displayNames[i], or the file name part of the path when that list is short),
// carrying its bytes unchanged; then "--" boundary "--" CR LF. The boundary is drawn with random
// and drawn again while it occurs in a field value or a file, so no content can end a part early.
TFormBody BuildFormBody(const std::vector<std::string>& fieldNames, const std::vector<std::string>& fieldValues,
                        const std::vector<std::string>& displayNames, const std::vector<std::string>& files,
                        TFaultFileAccess& access, const TFormRandom& random);
