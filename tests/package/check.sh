#!/usr/bin/env bash
# Installs the Windows tree into a fresh prefix and builds the example program against that prefix
# alone, three ways: its CMake project (the MinGW toolchain file), its Makefile and its Meson
# project (a cross file), the last two through pkg-config; nothing of this source tree is used. Each
# program runs under Wine and the report it saved is read with the log reader: the uncaught
# exception's type and message, the first call-stack row at the throw in main.cpp, the value the
# program set.
# Usage: check.sh WINE_RUNNER TREE EXAMPLE_DIR TOOLCHAIN_FILE FLREADER.EXE WORKDIR
set -uo pipefail
runner=$1; tree=$2; example=$3; toolchain=$4; reader=$5; work=$6
rm -rf "$work"; mkdir -p "$work"
prefix=$work/prefix; build=$work/build
fail() { echo "FAIL: $*"; exit 1; }
strip() { tr -d '\r'; }

cmake --install "$tree" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
if [ "${TARN_WINE_ARCH:-32}" = 64 ]; then digits=16 triplet=x86_64; else digits=8 triplet=i686; fi
line=$(grep -n 'throw std::runtime_error' "$example/main.cpp" | cut -d: -f1)
failures=0
check() { [ "$3" = "$4" ] || { echo "FAIL [$1]: $2 '$3', expected '$4'"; failures=$((failures + 1)); }; }
# Runs one build's program and reads its report. The uncaught exception ends the program with exit
# code 1, after its report is saved in hello.flf beside it.
judge() {  # HOW PROGRAM
  local how=$1 exe=$2 log=${2%/*}/hello.flf rc first
  timeout $((120 * ${TARN_TIME_FACTOR:-1})) "$runner" "$exe" > "$work/$how.out" 2>&1
  rc=$?
  [ "$rc" = 1 ] || { cat "$work/$how.out"; echo "FAIL [$how]: exit code $rc, expected 1"; failures=$((failures + 1)); return; }
  [ -s "$log" ] || { echo "FAIL [$how]: no log beside the program"; failures=$((failures + 1)); return; }
  check "$how" type "$("$runner" "$reader" field "$log" last 2.4 | strip)" "std::runtime_error"
  check "$how" message "$("$runner" "$reader" field "$log" last 2.5 | strip)" "cannot read settings.ini."
  "$runner" "$reader" show "$log" last | strip > "$work/$how.report"
  # The program's own DWARF, put into it by the installed fldata, names the throw's file and line.
  first=$(grep -m1 -E "^\|[0-9A-F]{$digits}\|" "$work/$how.report")
  grep -qE "^\|[0-9A-F]{$digits}\|hello\.exe *\|main\.cpp *\|[^|]*\|[^|]*\|$line *\|$" <<<"$first" ||
    { echo "FAIL [$how]: first call-stack row '$first', expected main.cpp line $line"; failures=$((failures + 1)); }
  grep -q "hello-42" "$work/$how.report" ||
    { echo "FAIL [$how]: the value set with SetValue is not in the report"; failures=$((failures + 1)); }
  echo "$how: the example built against the installed package reported its exception at main.cpp:$line"
}
# Runs a build (its output in a log); a build that fails is shown and counted.
build_with() {  # HOW COMMAND...
  local how=$1; shift
  "$@" > "$work/$how-build.log" 2>&1 && return 0
  echo "FAIL [$how]: the build failed:"; cat "$work/$how-build.log"; failures=$((failures + 1)); return 1
}

build_with cmake bash -c 'cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$3" \
                            -DCMAKE_PREFIX_PATH="$4" && cmake --build "$2"' _ "$example" "$build" "$toolchain" "$prefix" &&
  judge cmake "$build/hello.exe"

# Make and Meson find the package through pkg-config; the example is copied (make builds in place).
[ -n "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion faultline)" ] ||
  { echo "FAIL: pkg-config does not find the installed faultline.pc"; failures=$((failures + 1)); }
cp -r "$example" "$work/make"
rm -f "$work/make/hello.exe"
build_with make env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -C "$work/make" CXX=$triplet-w64-mingw32-g++-posix &&
  judge make "$work/make/hello.exe"
build_with meson bash -c 'cd "$1" && meson setup "$2" --cross-file "mingw-$3.ini" -Dpkg_config_path="$4/lib/pkgconfig" &&
                          meson compile -C "$2"' _ "$example" "$work/meson" "$triplet" "$prefix" &&
  judge meson "$work/meson/hello.exe"

[ "$failures" = 0 ] || { for f in "$work"/*.report; do echo "== $f"; cat "$f"; done; exit 1; }
