/*
 * Lists, through the system's ANSI find calls, the names of the plain files in a folder that match
 * a wildcard pattern.
 */
#include <windows.h>

#include "rtl/ansi_paths.h"

std::vector<std::string> FileNamesIn(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> out;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((folder + pattern).c_str(), &data);
  // A missing folder or no match leaves no handle to close, so the empty list returns at once.
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(data.cFileName);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return out;
}
