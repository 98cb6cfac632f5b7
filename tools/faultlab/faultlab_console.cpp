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
  // FAULTLAB_WATCHER overrides the options' watcher, to compare: 0 none, 1 a watcher that is not
  // the process's debugger, 2 one that is.
  char watcher[8] = {};
  if (GetEnvironmentVariableA("FAULTLAB_WATCHER", watcher, sizeof watcher) && watcher[0] >= '0' && watcher[0] <= '2') {
    FaultLoadOwnOptions().SetWatcher(watcher[0] != '0');
    FaultLoadOwnOptions().SetWatcherDebugger(watcher[0] == '2');
  }
  FaultlineStart();
  const int code = RunScenario(argv[1]);  // chain: *
  FaultlineStop();
  if (code < 0) {
    std::fprintf(stderr, "faultlab-console: unknown scenario \"%s\"\n", argv[1]);
    return 2;
  }
  return code;
}
