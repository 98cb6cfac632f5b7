// faultline-watch.exe: watches the process that started it (see faultline/watch/watcher.h). Its
// command line is made by that process; run by hand, it only says what it expects.
#include <windows.h>

#include <cstdio>
#include <string>

#include "faultline/watch/watcher.h"

int main() {
  // The part of the command line after the program's own name (quoted or not).
  const char* line = GetCommandLineA();
  if (*line == '"') {
    ++line;
    while (*line && *line != '"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != ' ' && *line != '\t') ++line;
  }
  const auto arguments = ParseWatchCommandTail(line);
  if (!arguments) {
    std::fprintf(stderr,
                 "faultline-watch: started by a program that carries Faultline when its options ask for a watcher "
                 "(Watcher=1); not meant to be run by hand.\n");
    return 2;
  }
  std::string message;
  const int code = RunWatcher(*arguments, message);
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}
