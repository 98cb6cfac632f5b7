#!/usr/bin/env bash
# Runs every test: sets up the machine, builds the trees, runs the native unit tests, the Windows
# tests under Wine (on a virtual display, in a network namespace that has only loopback) and each
# fuzz target for a short while over its corpus. Tests that cannot run on this machine (32-bit
# programs where the kernel executes none) are counted as skipped and named, never as passed.
# Ends with one line "N passed, N failed, N skipped".
#
#   bash scripts/test.sh                          every tree, every test
#   bash scripts/test.sh --windows 32|64 [ARGS]   only the Windows tests of one architecture (its
#                                                 tree is built first); ARGS go to ctest, e.g.
#                                                 -R faultlab to narrow them by name
#
# Time limits (ctest's and the scenarios' own) are multiplied by TARN_TIME_FACTOR; inside the
# virtual machine that runs 32-bit programs (../shared/tools/vm32.sh), which emulates the
# processor, it is 6 unless set.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() { echo "usage: bash scripts/test.sh [--windows 32|64 [CTEST-ARGUMENTS...]]" >&2; exit 2; }
only_arch=""
ctest_args=()
if [ "${1:-}" = --windows ]; then
  only_arch=${2:-}
  case $only_arch in 32|64) ;; *) usage ;; esac
  shift 2
  ctest_args=("$@")
elif [ $# -gt 0 ]; then
  usage
fi
if [ -z "${TARN_TIME_FACTOR:-}" ]; then
  if grep -qs 'vm32\.out=' /proc/cmdline; then TARN_TIME_FACTOR=6; else TARN_TIME_FACTOR=1; fi
fi
export TARN_TIME_FACTOR

bash scripts/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }
. scripts/machine.sh

passed=0
failed=0
skipped=0
notes=()    # one line each: what was skipped and why, or what failed outside a test
count_ctest() {  # reads a ctest log, adds its totals
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f)); failed=$((failed + f))
}
# Cases that a test program skipped itself (GoogleTest's GTEST_SKIP, with the reason in its log;
# a test script's "SKIPPED [name]: reason" line): counted as skipped, named in the notes.
count_skipped_cases() {  # TREE
  local log=$1/Testing/Temporary/LastTest.log names n why
  [ -f "$log" ] || return 0
  names=$(grep -aoE '^\[  SKIPPED \] [A-Za-z_0-9/]+\.[A-Za-z_0-9/]+' "$log" | sed 's/^\[  SKIPPED \] //' | sort -u)
  if [ -n "$names" ]; then
    n=$(wc -l <<<"$names")
    skipped=$((skipped + n))
    # GoogleTest prints "FILE:LINE: Skipped" and the reason on the next line.
    why=$(grep -aA1 -E ': Skipped$' "$log" | grep -avE ': Skipped$|^--$' | sort -u | paste -sd';')
    notes+=("skipped: $n cases in $1 ($(paste -sd' ' <<<"$names"))${why:+: $why}")
  fi
  names=$(grep -aE '^SKIPPED \[[^]]+\]: ' "$log" | sort -u)
  if [ -n "$names" ]; then
    skipped=$((skipped + $(wc -l <<<"$names")))
    while IFS= read -r n; do notes+=("skipped in $1: ${n#SKIPPED }"); done <<<"$names"
  fi
}
# How many tests of a tree ctest would run with these arguments.
count_tests() {  # TREE CTEST-ARGUMENTS...
  local tree=$1 n; shift
  n=$(cd "$tree" 2>/dev/null && ctest -N "$@" 2>/dev/null | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
  echo "${n:-0}"
}
# The tests of a tree whose programs do not run here: those that run no Windows program (they read
# the built programs) still run; the others are counted, named, with the reason.
skip_tree() {  # TREE WHAT WHY
  local n log=$logs/nowine-${1##*/}.log
  n=$(count_tests "$1" -LE nowine "${ctest_args[@]}")
  skipped=$((skipped + n))
  notes+=("skipped: $2 ($n tests in $1): $3")
  if [ "$(count_tests "$1" -L nowine "${ctest_args[@]}")" != 0 ]; then
    echo "== the tests of $1 that run no Windows program"
    (cd "$1" && ctest --output-on-failure -L nowine "${ctest_args[@]}") 2>&1 | tee "$log"
    count_ctest "$log"
  fi
}
# A tree's time limits follow TARN_TIME_FACTOR (a setting of the tree's configuration).
time_factor() {  # TREE
  local have
  have=$(sed -nE 's/^TARN_TIME_FACTOR:STRING=(.*)$/\1/p' "$1/CMakeCache.txt" 2>/dev/null)
  [ -z "$have" ] || [ "$have" = "$TARN_TIME_FACTOR" ] || cmake -DTARN_TIME_FACTOR="$TARN_TIME_FACTOR" "$1" >/dev/null
}
finish() {
  local line
  for line in "${notes[@]}"; do echo "$line"; done
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" = 0 ]
  exit
}

if [ -n "$only_arch" ]; then
  # Asked for by name: an architecture that does not run here is a failure, not a skip.
  runs=TARN_WIN$only_arch why=TARN_WIN${only_arch}_WHY
  if [ "${!runs}" != yes ]; then
    echo "The $only_arch-bit Windows tests cannot run here: ${!why}."
    [ "$only_arch" = 32 ] && echo "Run them in the virtual machine that runs 32-bit programs:" \
      "bash ../shared/tools/vm32.sh bash scripts/test.sh --windows 32 ${ctest_args[*]}"
    echo "0 passed, 1 failed, 0 skipped"
    exit 1
  fi
elif [ "$TARN_WIN32" != yes ] && [ "$TARN_WIN64" != yes ]; then
  failed=$((failed + 1))
  notes+=("FAILED: no Windows program runs here (32-bit: $TARN_WIN32_WHY; 64-bit: $TARN_WIN64_WHY), so nothing of the Windows half would be checked")
fi

logs=build/test-logs
mkdir -p "$logs"

# Every tree is built, whatever this machine can run: a build error is a failure everywhere.
# (With --windows, only that architecture's tree.)
#
# The Windows trees are built first and their tests run in the foreground: they are the long part,
# and much of it is spent waiting on Wine. The portable half (the native tree and its unit tests,
# then the fuzz tree and its targets) runs beside them at the lowest priority, so that it takes
# only the time the Windows tests leave idle and their time limits are not squeezed; its output
# goes to files and is shown, and counted, once the Windows tests are done.
built=()
is_built() { [[ " ${built[*]} " == *" $1 "* ]]; }
build_tree() {  # TREE
  echo "== building $1"
  time_factor "build/$1"
  if bash scripts/build.sh "$1"; then
    built+=("$1")
  else
    failed=$((failed + 1)); notes+=("FAILED: the $1 tree does not build (its errors are above)")
  fi
}

have_fuzz=no
[ -z "$(find fuzz -name "*.cpp" -print -quit)" ] || have_fuzz=yes
# One fuzz target over its corpus for a short while; the verdict is left in a file.
fuzz_one() {  # BINARY
  local bin=$1 name=${1##*/fuzz_} corpus work
  corpus=$(find fuzz -type d -path "*/corpus/$name" | head -n 1)
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
  if "$bin" -max_total_time="${TARN_FUZZ_SECONDS:-10}" -rss_limit_mb=2048 "$work" >"$logs/fuzz-$name.log" 2>&1; then
    echo pass > "$logs/fuzz-$name.verdict"
  else
    echo fail > "$logs/fuzz-$name.verdict"
  fi
  rm -rf "$work"
}
# The portable half, in the background: every step leaves its log and, for the builds, its exit
# code in a file of $logs.
portable_half() {
  renice -n 19 -p "$BASHPID" >/dev/null
  bash scripts/build.sh native >"$logs/native-build.log" 2>&1
  echo $? > "$logs/native-build.rc"
  if [ "$(cat "$logs/native-build.rc")" = 0 ]; then
    (cd build/native && ctest --output-on-failure -j 2) >"$logs/native.log" 2>&1
  fi
  [ "$have_fuzz" = yes ] || return 0
  bash scripts/build.sh fuzz >"$logs/fuzz-build.log" 2>&1
  echo $? > "$logs/fuzz-build.rc"
  [ "$(cat "$logs/fuzz-build.rc")" = 0 ] || return 0
  local bin running=0
  for bin in build/fuzz/fuzz/fuzz_*; do  # one target per core at a time
    [ -x "$bin" ] || continue
    fuzz_one "$bin" &
    running=$((running + 1))
    if [ "$running" -ge "$(nproc)" ]; then wait -n; running=$((running - 1)); fi
  done
  wait
}
# Shows and counts what the portable half left.
portable_results() {
  local bin name
  if [ "$(cat "$logs/native-build.rc" 2>/dev/null)" != 0 ]; then
    echo "== building native"; tail -n 40 "$logs/native-build.log"
    failed=$((failed + 1)); notes+=("FAILED: the native tree does not build (the end of its log is above; all of it in $logs/native-build.log)")
  else
    echo "== native unit tests"; cat "$logs/native.log"
    count_ctest "$logs/native.log"
    count_skipped_cases build/native
  fi
  [ "$have_fuzz" = yes ] || return 0
  echo "== fuzz targets"
  if [ "$(cat "$logs/fuzz-build.rc" 2>/dev/null)" != 0 ]; then
    echo "fuzz build failed"; tail -n 30 "$logs/fuzz-build.log"; failed=$((failed + 1))
    return 0
  fi
  for bin in build/fuzz/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=${bin##*/fuzz_}
    if [ "$(cat "$logs/fuzz-$name.verdict" 2>/dev/null)" = pass ]; then
      echo "fuzz $name: no finding"; passed=$((passed + 1))
    else
      echo "fuzz $name: FINDING"; tail -n 30 "$logs/fuzz-$name.log"; failed=$((failed + 1))
    fi
  done
}

# The Windows tests of one tree under its Wine, on a virtual display, in a network namespace that
# has only loopback; a fresh wineserver inside the namespace (the prefix's server must not be one
# started outside it).
run_windows_tests() {  # TREE ARCH
  local tree=$1 arch=$2
  echo "== Windows tests under $arch-bit Wine ($tree)"
  TARN_WINE_ARCH=$arch bash -c '. scripts/wine-env.sh; wineserver -k 2>/dev/null; true'
  unshare --net bash -c '
    ip link set lo up
    tree=$1 arch=$2; shift 2
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c "cd \"\$0\" && ctest --output-on-failure -j 2 \"\$@\"" "$tree" "$@"
    TARN_WINE_ARCH=$arch bash -c ". scripts/wine-env.sh; wineserver -k 2>/dev/null; true"
  ' _ "$tree" "$arch" --timeout $((1500 * TARN_TIME_FACTOR)) "${ctest_args[@]}" 2>&1 | tee "$logs/wine-$arch.log"
  count_ctest "$logs/wine-$arch.log"
  count_skipped_cases "$tree"
}

if [ "$only_arch" = 32 ]; then windows=(win); elif [ "$only_arch" = 64 ]; then windows=(win64); else windows=(win64 win); fi
portable=""
if [ -z "$only_arch" ]; then
  time_factor build/native
  rm -f "$logs"/native-build.rc "$logs"/native.log "$logs"/fuzz-build.rc "$logs"/fuzz-*.verdict
fi
for tree in "${windows[@]}"; do
  build_tree "$tree"
  # The first Windows tree built is the moment the portable half can start beside the rest.
  if [ -z "$only_arch" ] && [ -z "$portable" ]; then portable_half & portable=$!; fi
done

if ! is_built win; then
  :
elif [ "$TARN_WIN32" = yes ]; then
  run_windows_tests build/win 32
else
  skip_tree build/win "the 32-bit Windows tests under Wine" "$TARN_WIN32_WHY"
fi
if ! is_built win64; then
  :
elif [ "$TARN_WIN64" = yes ]; then
  run_windows_tests build/win64 64
else
  skip_tree build/win64 "the 64-bit Windows tests under Wine" "$TARN_WIN64_WHY"
fi

[ -n "$only_arch" ] && finish
wait "$portable"
portable_results
finish
