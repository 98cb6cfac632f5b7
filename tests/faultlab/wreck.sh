#!/usr/bin/env bash
# Measures what a report made inside the process does when the fault has wrecked the process: the
# crash laboratory's wrecking scenarios (heap-smash, stack-smash, exhausted, stuck), each run once
# under Wine with a time limit, in a folder of its own. Prints one line per scenario: how it ended
# (its exit code, or "hung" when the time limit stopped it), how long it took, and what its log
# holds: no report, or each report's type, whether it is whole (its last section, the modules, is
# there) and its first call-stack row. A measurement, not a test: it fails only when it cannot run.
# The laboratory's options start the watcher process; FAULTLAB_WATCHER=0 measures without it, 2
# with the watcher attached as the program's debugger.
# Usage: wreck.sh WINDOWS_TREE [SCENARIO...]   (TARN_TIME_FACTOR multiplies the time limit)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tree=$(cd "$1" && pwd) || exit 2
shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(heap-smash stack-smash exhausted stuck)
# The tree names its Wine (architecture and prefixes' folder).
eval "$(sed -nE 's/^set\(ENV\{(TARN_WINE_[A-Z]+)\} "?([^")]*)"?\)$/export \1=\2/p' "$tree/tarn_wine_env.cmake")"
lab=$tree/tools/faultlab
reader=$tree/tools/flreader/flreader.exe
runner=$root/scripts/wine-run.sh
work=$tree/tests/faultlab/wreck
limit=$((60 * ${TARN_TIME_FACTOR:-1}))
rm -rf "$work"; mkdir -p "$work"
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a bash "$0" "$tree" "${scenarios[@]}"; fi

echo "$TARN_WINE_ARCH-bit, time limit $limit s each"
for scenario in "${scenarios[@]}"; do
  dir=$work/$scenario
  mkdir -p "$dir"
  cp "$lab/faultlab-console.exe" "$lab/faultlab-dll.dll" "$lab/faultline-watch.exe" "$dir/"
  start=$(date +%s%3N)
  # A 64-bit process exhausts no address space: it is given a limit of 8 GB to exhaust, as a
  # commit limit would (Wine has none), below the 16 GB the scenario takes at most.
  cap=()
  [ "$scenario" = exhausted ] && [ "$TARN_WINE_ARCH" = 64 ] && cap=(prlimit --as=$((8 << 30)))
  timeout -k 5 "$limit" "${cap[@]}" "$runner" "$dir/faultlab-console.exe" "$scenario" > "$dir/out.txt" 2>&1
  rc=$?
  # A watcher that makes the report after the program ended writes it a moment later: every
  # process of the prefix has ended first (bounded).
  timeout 30 bash -c '. "$1/scripts/wine-env.sh"; wineserver -w' _ "$root" > /dev/null 2>&1
  took=$(( $(date +%s%3N) - start )); took=$((took / 1000)).$(( (took % 1000) / 100 ))
  # A program the time limit stopped may leave Wine processes behind in the prefix.
  [ "$rc" = 124 ] || [ "$rc" = 137 ] && { ended=hung; "$runner" wineboot -k > /dev/null 2>&1 || true; } || ended="exit $rc"
  log=$dir/faultlab-console.flf
  if [ ! -s "$log" ]; then
    echo "$scenario: $ended after $took s; no report"
    continue
  fi
  count=$("$runner" "$reader" list "$log" 2>/dev/null | tr -d '\r' | grep -c .)
  summary=""
  for ((n = 1; n <= count; n++)); do
    "$runner" "$reader" show "$log" "$n" 2>/dev/null | tr -d '\r' > "$dir/report$n.txt"
    type=$(sed -nE 's/^ *2\.4 [^:]*: ?(.*)$/\1/p' "$dir/report$n.txt" | head -n 1)
    grep -q '^Modules Information' "$dir/report$n.txt" && whole=whole || whole=partial
    first=$(grep -m1 -E '^\|[0-9A-F]{8,16}\|' "$dir/report$n.txt" | tr -s ' ')
    summary+="; report $n: $type, $whole, first row ${first:-none}"
  done
  echo "$scenario: $ended after $took s; $count report(s)$summary"
done
