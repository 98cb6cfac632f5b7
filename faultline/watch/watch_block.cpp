/*
 * Writes and reads the watcher's command-line tail: the process id in decimal, then the creation
 * time and four handle values in hex. Parsing accepts only that exact form, apart from blanks at
 * either end, and rejects a zero id and any zero value.
 */
#include "faultline/watch/watch_block.h"

#include <cstdio>
#include <cstdlib>

std::string WatchCommandTail(const TWatchArguments& a) {
  // The longest tail is 103 characters: "--watch " (8), a 32-bit id (10 digits) and five 16-digit
  // hex fields with their spaces.
  char text[160];
  std::snprintf(text, sizeof text, "--watch %lu %llX %llX %llX %llX %llX", static_cast<unsigned long>(a.ProcessId),
                static_cast<unsigned long long>(a.CreationTime), static_cast<unsigned long long>(a.Block),
                static_cast<unsigned long long>(a.Fault), static_cast<unsigned long long>(a.Held),
                static_cast<unsigned long long>(a.Claimed));
  return text;
}

std::optional<TWatchArguments> ParseWatchCommandTail(std::string_view tail) {
  std::string text(tail);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  TWatchArguments a;
  unsigned long id = 0;
  unsigned long long values[5] = {};
  int used = 0;
  // %n is not counted in the 6 conversions; comparing it with the trimmed length rejects any
  // trailing text, such as a seventh number.
  if (std::sscanf(text.c_str(), " --watch %lu %llx %llx %llx %llx %llx%n", &id, &values[0], &values[1], &values[2],
                  &values[3], &values[4], &used) != 6 ||
      static_cast<size_t>(used) != text.size() || id == 0 || id > 0xFFFFFFFFul)
    return std::nullopt;
  for (unsigned long long v : values)
    if (v == 0) return std::nullopt;
  a.ProcessId = static_cast<uint32_t>(id);
  a.CreationTime = values[0];
  a.Block = values[1];
  a.Fault = values[2];
  a.Held = values[3];
  a.Claimed = values[4];
  return a;
}
