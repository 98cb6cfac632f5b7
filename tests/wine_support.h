#pragma once
// Helpers for the Windows tests and the demo: temporary folders, files, shortcuts and INI reads,
// all through the real Win32 functions.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtl/process_times.h"

namespace wine_test {

inline std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A Unix path (from the environment) as Wine sees it under drive Z:.
inline std::string FromUnix(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// How much longer than usual things may take here: TARN_TIME_FACTOR, as ctest's limits use it (6
// on an emulated machine); 1 when unset.
inline unsigned TimeFactor() {
  const unsigned f = static_cast<unsigned>(std::strtoul(Env("TARN_TIME_FACTOR").c_str(), nullptr, 10));
  return f ? f : 1;
}

// A fresh, empty folder under the temporary folder; removed (with its content) by the destructor.
// What cannot be removed then (a library the process still has loaded) is removed by the next
// folder of the same tag, once the process that made it has ended.
class TTempDir {
 public:
  explicit TTempDir(const std::string& tag) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    RemoveLeftovers(std::string(base) + "tarn-" + tag + "-");
    path_ = std::string(base) + "tarn-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount());
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TTempDir() { RemoveTree(path_); }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string n = d.cFileName;
        if (n == "." || n == "..") continue;
        std::string full = dir + "\\" + n;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(full);
        } else {
          SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileA(full.c_str());
        }
      } while (FindNextFileA(h, &d));
      FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
  }

 private:
  // The folders "<stem><pid>-<tick>" whose process no longer runs: none has that id, or the one
  // that has it started after the folder was made (Wine gives out the same few ids again and again).
  static void RemoveLeftovers(const std::string& stem) {
    const std::string folder = stem.substr(0, stem.find_last_of('\\') + 1);
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((stem + "*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return;
    const size_t tagLength = stem.size() - folder.size();
    do {
      const DWORD pid = std::strtoul(d.cFileName + tagLength, nullptr, 10);
      if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || pid == 0) continue;
      const uint64_t made = (static_cast<uint64_t>(d.ftCreationTime.dwHighDateTime) << 32) | d.ftCreationTime.dwLowDateTime;
      bool running = false;
      if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        const uint64_t started = ProcessCreationTime(p);
        running = started != 0 && started <= made;
        CloseHandle(p);
      }
      if (!running) RemoveTree(folder + d.cFileName);
    } while (FindNextFileA(h, &d));
    FindClose(h);
  }

  std::string path_;
};

// Deletes the plain files of a folder (not its sub-folders).
inline void ClearFiles(const std::string& dir) {
  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA((dir + "\\" + d.cFileName).c_str());
  } while (FindNextFileA(h, &d));
  FindClose(h);
}

// The path of a special folder, created when missing.
inline std::string SpecialFolder(int csidl) {
  char path[MAX_PATH] = {};
  SHGetSpecialFolderPathA(nullptr, path, csidl, TRUE);
  return path;
}

inline void WriteFile(const std::string& path, const std::string& content = "x") {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  ::WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(f);
}

inline std::string ReadFile(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string out(GetFileSize(f, nullptr), '\0');
  DWORD n = 0;
  ::ReadFile(f, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(f);
  out.resize(n);
  return out;
}

inline bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes a real shortcut file with the shell's own shortcut object.
inline bool MakeShortcut(const std::string& lnkPath, const std::string& target) {
  CoInitialize(nullptr);
  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return false;
  link->SetPath(target.c_str());
  IPersistFile* file = nullptr;
  bool ok = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
            SUCCEEDED(file->Save(Wide(lnkPath).c_str(), TRUE));
  if (file) file->Release();
  link->Release();
  return ok;
}

// Reads a value back with the platform's own profile reader.
inline std::string IniRead(const std::string& file, const std::string& section, const std::string& key,
                           const char* fallback = "<missing>") {
  char buffer[2048];
  GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback, buffer, sizeof buffer, file.c_str());
  return buffer;
}

}  // namespace wine_test
