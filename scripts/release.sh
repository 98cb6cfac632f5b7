#!/usr/bin/env bash
# Makes the release archives, one pair per Windows architecture:
#   dist/faultline-<version>-<arch>.zip    Faultline for MinGW-w64 programs: the installed package
#                                          (header, library, CMake and pkg-config files, the
#                                          container tool and the log reader as Windows programs and
#                                          as Linux ones), its documentation and the example
#   dist/Tarn_Import-<version>-<arch>.zip  the wizard and the files shipped beside it
#   dist/SHA256SUMS                        the checksums of the archives made (sha256sum -c reads it)
# <arch> is i686 or x86_64. Each archive holds one folder named like itself.
#
# Usage: scripts/release.sh [--out DIR] [--tree TREE]...
#   Without --tree the 32-bit and the 64-bit Windows trees are built first (build/win, build/win64);
#   with it, the given built trees are packed as they are.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/dist
trees=()
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --tree) trees+=("$(cd "$2" && pwd)"); shift 2 ;;
    *) echo "usage: scripts/release.sh [--out DIR] [--tree TREE]..." >&2; exit 2 ;;
  esac
done
if [ ${#trees[@]} = 0 ]; then
  bash "$root/scripts/build.sh" win win64
  trees=("$root/build/win" "$root/build/win64")
fi

# The versions: Faultline's is the one its reports name in their banner, the wizard's the project's.
faultline_version=$(sed -n 's/.*ReportBanner = "Faultline \([0-9.]*\)".*/\1/p' "$root/faultline/report/report_text.h")
tarn_version=$(sed -n 's/^project(TarnImport VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$faultline_version" ] && [ -n "$tarn_version" ] || { echo "release: cannot read the versions" >&2; exit 1; }

# The archives' times: the last commit's (or SOURCE_DATE_EPOCH), so that the same tree packs the
# same way.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

# Zips FOLDER (its name becomes the archive's top folder) into ARCHIVE: entries in name order, the
# files' permissions kept (the Linux tools stay executable), names in UTF-8 (the wizard's website
# files have Chinese names).
zip_folder() {  # FOLDER ARCHIVE
  python3 - "$1" "$2" "$epoch" <<'PY'
import os, sys, time, zipfile
folder, archive, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
base = os.path.dirname(folder)
entries = []
for here, dirs, files in os.walk(folder):
    dirs.sort()
    for name in sorted(files):
        entries.append(os.path.join(here, name))
with zipfile.ZipFile(archive + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for path in entries:
        info = zipfile.ZipInfo(os.path.relpath(path, base).replace(os.sep, "/"), stamp)
        info.external_attr = (os.stat(path).st_mode & 0xFFFF) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as f:
            z.writestr(info, f.read())
os.replace(archive + ".part", archive)
PY
}

mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
made=()
for tree in "${trees[@]}"; do
  for f in app/Tarn_Import.exe tools/fldata/fldata.exe tools/flreader/flreader.exe; do
    [ -f "$tree/$f" ] || { echo "release: $tree has no $f (build it first)" >&2; exit 1; }
  done
  # The architecture is the one the wizard's PE header names.
  pe=$(od -An -tu4 -j60 -N4 "$tree/app/Tarn_Import.exe" | tr -d ' ')
  case $(od -An -tx2 -j$((pe + 4)) -N2 "$tree/app/Tarn_Import.exe" | tr -d ' ') in
    014c) arch=i686 ;;
    8664) arch=x86_64 ;;
    *) echo "release: $tree/app/Tarn_Import.exe is neither an i386 nor an x86-64 program" >&2; exit 1 ;;
  esac

  name=faultline-$faultline_version-$arch
  pkg=$stage/$name
  cmake --install "$tree" --prefix "$pkg" > "$stage/install.log" 2>&1 || { cat "$stage/install.log" >&2; exit 1; }
  mkdir -p "$pkg/docs" "$pkg/examples" "$pkg/tools/fldata" "$pkg/tools/flreader"
  cp "$root/docs/adding-faultline.md" "$pkg/docs/"
  # The documentation links the tools' pages where they lie in the source tree.
  cp "$root/tools/fldata/README.md" "$pkg/tools/fldata/"
  cp "$root/tools/flreader/README.md" "$pkg/tools/flreader/"
  cp -r "$root/examples/hello-faultline" "$pkg/examples/"
  cat > "$pkg/README.md" <<EOF
# Faultline $faultline_version for MinGW-w64 programs ($arch)

Exception reports made inside a Windows program built with MinGW-w64 ($arch): the call stack
named to file and line, the threads, the modules, saved in a log beside the program, shown in a
dialog and sent as the program's options say.

Start with [docs/adding-faultline.md](docs/adding-faultline.md); the finished example is
[examples/hello-faultline](examples/hello-faultline). This folder is the package prefix: point
CMake at it (\`-DCMAKE_PREFIX_PATH=<this folder>\`) or pkg-config
(\`PKG_CONFIG_PATH=<this folder>/lib/pkgconfig\`).

| path | what |
|---|---|
| \`include/faultline/faultline.h\` | the one header a program includes |
| \`lib/libfaultline.a\` | the library |
| \`lib/cmake/Faultline/\`, \`lib/pkgconfig/faultline.pc\` | what CMake and pkg-config read |
| \`bin/fldata.exe\`, \`bin/flreader.exe\` | the container tool and the log reader, for Windows |
| \`bin/faultline-watch.exe\` | the watcher process a program starts from its own folder when its options say \`Watcher=1\`: ship it beside the program |
| \`bin/fldata\`, \`bin/flreader\` | the same for Linux (Debian 12: they need \`libdwarf1\`, \`zlib1g\`) |
EOF
  zip_folder "$pkg" "$out/$name.zip"
  made+=("$name.zip")

  name=Tarn_Import-$tarn_version-$arch
  app=$stage/$name
  mkdir -p "$app"
  cp "$tree/app/Tarn_Import.exe" "$app/"
  # The six default websites the import adds to the bookmarks are expected beside the program.
  cp "$root"/assets/websites/*.url "$app/"
  zip_folder "$app" "$out/$name.zip"
  made+=("$name.zip")
done
(cd "$out" && sha256sum "${made[@]}" > SHA256SUMS)
for f in "${made[@]}"; do echo "release: $out/$f"; done
echo "release: $out/SHA256SUMS"
