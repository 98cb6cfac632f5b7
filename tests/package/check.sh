#!/usr/bin/env bash
# The release archives of a Windows tree as a developer and a user take them: scripts/release.sh
# packs the tree, the checksum file is checked, and each archive is unpacked into a fresh folder.
# From the unpacked Faultline archive alone (nothing of this source tree) the example program is
# built three ways: its CMake project (with its own toolchain file), its Makefile and its Meson
# project (a cross file), the last two through pkg-config. Each program runs under Wine and the
# report it saved is read with the archive's log reader: the uncaught exception's type and message,
# the first call-stack row at the throw in main.cpp, the value the program set. The archive's
# Windows tools are held against its Linux ones, and the unpacked wizard runs a whole import.
# Usage: check.sh WINE_RUNNER TREE TARN_DEMO.EXE WORKDIR
set -uo pipefail
runner=$1; tree=$2; demo=$3; work=$4
rm -rf "$work"; mkdir -p "$work"
build=$work/build
fail() { echo "FAIL: $*"; exit 1; }
strip() { tr -d '\r'; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$root/scripts/release.sh" --tree "$tree" --out "$work/dist" > "$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "scripts/release.sh"; }
if [ "${TARN_WINE_ARCH:-32}" = 64 ]; then digits=16 triplet=x86_64; else digits=8 triplet=i686; fi
(cd "$work/dist" && sha256sum --quiet -c SHA256SUMS) || fail "the archives do not match SHA256SUMS"
faultline_zip=$(find "$work/dist" -name "faultline-*-$triplet.zip")
wizard_zip=$(find "$work/dist" -name "Tarn_Import-*-$triplet.zip")
[ -f "$faultline_zip" ] && [ -f "$wizard_zip" ] || fail "release.sh made no $triplet archives: $(ls "$work/dist")"
unzip -q "$faultline_zip" -d "$work/unpacked" || fail "unzip $faultline_zip"
unzip -q "$wizard_zip" -d "$work/unpacked" || fail "unzip $wizard_zip"
name=${faultline_zip##*/}; prefix=$work/unpacked/${name%.zip}
name=${wizard_zip##*/}; wizard=$work/unpacked/${name%.zip}
[ -d "$prefix" ] && [ -d "$wizard" ] || fail "the archives hold no folder named like themselves"
example=$prefix/examples/hello-faultline
reader=$prefix/bin/flreader.exe
toolchain=$example/mingw-$triplet.cmake
line=$(grep -n 'throw std::runtime_error' "$example/main.cpp" | cut -d: -f1)
failures=0
# Says what failed and counts it.
flunk() { echo "FAIL [$1]: $2"; failures=$((failures + 1)); }
check() { [ "$3" = "$4" ] || flunk "$1" "$2 '$3', expected '$4'"; }
# Runs one build's program and reads its report. The uncaught exception ends the program with exit
# code 1, after its report is saved in hello.flf beside it.
judge() {  # HOW PROGRAM
  local how=$1 exe=$2 log=${2%/*}/hello.flf rc first before=$failures
  timeout $((120 * ${TARN_TIME_FACTOR:-1})) "$runner" "$exe" > "$work/$how.out" 2>&1
  rc=$?
  [ "$rc" = 1 ] || { cat "$work/$how.out"; flunk "$how" "exit code $rc, expected 1"; return; }
  # The watcher the example's options ask for was put beside the program by its build.
  cmp -s "${exe%/*}/faultline-watch.exe" "$prefix/bin/faultline-watch.exe" || flunk "$how" "no faultline-watch.exe beside the program"
  [ -s "$log" ] || { flunk "$how" "no log beside the program"; return; }
  check "$how" type "$("$runner" "$reader" field "$log" last 2.4 | strip)" "std::runtime_error"
  check "$how" message "$("$runner" "$reader" field "$log" last 2.5 | strip)" "cannot read settings.ini."
  "$runner" "$reader" show "$log" last | strip > "$work/$how.report"
  # The program's own DWARF, put into it by the installed fldata, names the throw's file and line.
  first=$(grep -m1 -E "^\|[0-9A-F]{$digits}\|" "$work/$how.report")
  grep -qE "^\|[0-9A-F]{$digits}\|hello\.exe *\|main\.cpp *\|[^|]*\|[^|]*\|$line *\|$" <<<"$first" ||
    flunk "$how" "first call-stack row '$first', expected main.cpp line $line"
  grep -q "hello-42" "$work/$how.report" || flunk "$how" "the value set with SetValue is not in the report"
  [ "$failures" != "$before" ] ||
    echo "$how: the example built from the unpacked archive reported its exception at main.cpp:$line"
}
# Runs a build (its output in a log); a build that fails is shown and counted.
build_with() {  # HOW COMMAND...
  local how=$1; shift
  "$@" > "$work/$how-build.log" 2>&1 && return 0
  flunk "$how" "the build failed:"; cat "$work/$how-build.log"; return 1
}

build_with cmake bash -c 'cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$3" \
                            -DCMAKE_PREFIX_PATH="$4" && cmake --build "$2"' _ "$example" "$build" "$toolchain" "$prefix" &&
  judge cmake "$build/hello.exe"

# Make and Meson find the package through pkg-config; the example is copied (make builds in place).
[ -n "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion faultline)" ] ||
  flunk pkg-config "pkg-config does not find the installed faultline.pc"
cp -r "$example" "$work/make"
rm -f "$work/make/hello.exe"
build_with make env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -C "$work/make" CXX=$triplet-w64-mingw32-g++-posix &&
  judge make "$work/make/hello.exe"
build_with meson bash -c 'cd "$1" && meson setup "$2" --cross-file "mingw-$3.ini" -Dpkg_config_path="$4/lib/pkgconfig" &&
                          meson compile -C "$2"' _ "$example" "$work/meson" "$triplet" "$prefix" &&
  judge meson "$work/meson/hello.exe"

# The package's Windows tools, for developers who build on Windows, under Wine against the Linux
# ones: fldata.exe writes into a linked program the very bytes fldata writes, and flreader.exe reads
# a log as flreader does.
# Runs a tool's Linux form and, under Wine, its Windows form with the same arguments; their
# outputs (line ends aside) go to OUT.linux and OUT.windows.
both() {  # OUT TOOL ARGS...
  local out=$1 tool=$2; shift 2
  "$prefix/bin/$tool" "$@" 2>&1 | strip > "$out.linux"
  "$runner" "$prefix/bin/$tool.exe" "$@" 2>&1 | strip > "$out.windows"
}
same() { cmp -s "$1.linux" "$1.windows"; }
diff_of() { diff "$1.linux" "$1.windows" | head; }
windows_tools() {
  local linked=$work/meson/hello-linked.exe tools=$work/tools before=$failures what
  mkdir -p "$tools"
  for what in fldata fldata.exe flreader flreader.exe; do
    [ -f "$prefix/bin/$what" ] || flunk tools "the package has no bin/$what"
  done
  [ "$failures" = "$before" ] && [ -f "$linked" ] || return 0
  cp "$linked" "$tools/linux.exe"; cp "$linked" "$tools/windows.exe"
  # The container names the build time: the same for both.
  SOURCE_DATE_EPOCH=1765000000 "$prefix/bin/fldata" embed --options "$example/hello.options" --password tools-42 \
    "$tools/linux.exe" > "$tools/linux.out" 2>&1 || { cat "$tools/linux.out"; flunk tools "fldata embed"; return; }
  SOURCE_DATE_EPOCH=1765000000 "$runner" "$prefix/bin/fldata.exe" embed --options "$example/hello.options" --password tools-42 \
    "$tools/windows.exe" > "$tools/windows.out" 2>&1 || { cat "$tools/windows.out"; flunk tools "fldata.exe embed"; return; }
  cmp -s "$tools/linux.exe" "$tools/windows.exe" ||
    flunk tools "fldata.exe and fldata wrote different programs: $(cmp "$tools/linux.exe" "$tools/windows.exe")"
  cmp -s "$linked" "$tools/windows.exe" && flunk tools "fldata.exe left the program as linked"
  # The other commands, on the program fldata.exe wrote: the same text (line ends aside).
  both "$tools/dump" fldata dump --password tools-42 "$tools/windows.exe"
  grep -q '^# ' "$tools/dump.linux" && same "$tools/dump" || flunk tools "fldata.exe dump differs from fldata dump: $(diff_of "$tools/dump")"
  # The log of the CMake build's program, read both ways.
  local log=$build/hello.flf cmd
  [ -s "$log" ] || return 0
  for cmd in "list" "show last" "field last 2.5" "group"; do
    set -- $cmd  # the command, the log, then its arguments
    both "$tools/reader" flreader "$1" "$log" "${@:2}"
    [ -s "$tools/reader.linux" ] && same "$tools/reader" ||
      flunk tools "flreader.exe $cmd differs from flreader $cmd: $(diff_of "$tools/reader")"
  done
  "$prefix/bin/flreader" xml "$log" -o "$tools/linux.xml" > /dev/null 2>&1
  "$runner" "$prefix/bin/flreader.exe" xml "$log" -o "$tools/windows.xml" > /dev/null 2>&1
  xmllint --noout "$tools/linux.xml" 2>/dev/null && cmp -s <(strip < "$tools/linux.xml") <(strip < "$tools/windows.xml") ||
    flunk tools "flreader.exe xml differs from flreader xml"
  [ "$failures" != "$before" ] ||
    echo "tools: fldata.exe wrote the same program as fldata, and flreader.exe read the log as flreader does"
}
windows_tools

# The unpacked wizard starts from its folder and runs a whole import there (the demo's driver
# clicks through it and saves a picture of its window); the files shipped beside it are there.
wizard_dir='Z:'${wizard//\//\\}
timeout $((180 * ${TARN_TIME_FACTOR:-1})) "$runner" "$demo" drive "$wizard_dir" "$wizard_dir\\wizard.bmp" 2>&1 |
  iconv -f GBK -t UTF-8 > "$work/wizard.out"
if [ "${PIPESTATUS[0]}" != 0 ] || [ ! -s "$wizard/wizard.bmp" ] || [ ! -f "$wizard/Tab.ini" ]; then
  cat "$work/wizard.out"; flunk wizard "the unpacked wizard did not run a whole import"
elif [ "$(find "$wizard" -maxdepth 1 -name '*.url' | wc -l)" != 6 ]; then
  flunk wizard "the six website files are not beside the unpacked wizard"
else
  echo "wizard: the unpacked Tarn_Import.exe ran a whole import in its folder"
fi

[ "$failures" = 0 ] || { for f in "$work"/*.report; do echo "== $f"; cat "$f"; done; exit 1; }
