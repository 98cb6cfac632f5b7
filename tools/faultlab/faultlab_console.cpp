// The crash laboratory's console program: faultlab-console SCENARIO. Reports are written to the
// console and saved in faultlab-console.flf beside the program.
#include <windows.h>

#include <cstdio>
#include <string>

#include "faultline/capture/capture.h"
#include "faultline/options/module_options.h"
#include "tools/faultlab/scenarios.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: faultlab-console SCENARIO\nscenarios: %s\n", ScenarioNames());
    return 2;
  }
  // FAULTLAB_WATCHER=0: reports without the watcher the options ask for (to compare the two).
  char watcher[8] = {};
  if (GetEnvironmentVariableA("FAULTLAB_WATCHER", watcher, sizeof watcher) && watcher[0] == '0')
    FaultLoadOwnOptions().SetWatcher(false);
  FaultlineStart();
  const int code = RunScenario(argv[1]);  // chain: *
  FaultlineStop();
  if (code < 0) {
    std::fprintf(stderr, "faultlab-console: unknown scenario \"%s\"\n", argv[1]);
    return 2;
  }
  return code;
}
