# Sourced by the scripts that run Windows programs. Sets up a private Wine prefix that can never
# reach the real home folder, and the locale that makes Wine's ANSI code page 936.
#   TARN_WINE_ARCH  32 (default) or 64: which Windows the prefix is, and which Wine loader runs
#   TARN_WINE_DIR   where the prefixes live (default: build/wine for 32, build/wine64 for 64)
#   TARN_PREFIX     the prefix folder (default: TARN_WINE_DIR/test)
# Call tarn_prefix_ready after sourcing: it creates the prefix on first use.

_tarn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TARN_WINE_ARCH=${TARN_WINE_ARCH:-32}
if [ "$TARN_WINE_ARCH" = 64 ]; then
  export TARN_WINE_DIR=${TARN_WINE_DIR:-$_tarn_root/build/wine64}
  export WINEARCH=win64
  # "wine" is Debian's wrapper, which prefers the 32-bit loader whenever wine32 is installed (and
  # that one cannot start where the kernel runs no 32-bit programs): name the 64-bit loader.
  export WINELOADER=/usr/lib/wine/wine64
  if [ ! -x "$TARN_WINE_DIR/bin/wine" ]; then
    mkdir -p "$TARN_WINE_DIR/bin"
    printf '#!/bin/sh\nexec /usr/lib/wine/wine64 "$@"\n' >"$TARN_WINE_DIR/bin/wine"
    chmod +x "$TARN_WINE_DIR/bin/wine"
  fi
  case ":$PATH:" in *":$TARN_WINE_DIR/bin:"*) ;; *) export PATH=$TARN_WINE_DIR/bin:$PATH ;; esac
else
  export TARN_WINE_DIR=${TARN_WINE_DIR:-$_tarn_root/build/wine}
  export WINEARCH=win32
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download offers, no menu entries or file associations written into a home.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Wine links the prefix's shell folders to $HOME: every prefix has a home of its own inside it.
_tarn_use_prefix() {
  export WINEPREFIX=$1
  export HOME=$WINEPREFIX/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
  export XDG_DESKTOP_DIR=$HOME/Desktop XDG_DOCUMENTS_DIR=$HOME/Documents
}
_tarn_use_prefix "${TARN_PREFIX:-$TARN_WINE_DIR/test}"
export LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8

# Replaces every symbolic link under the prefix's user profiles by a real, empty folder, so that
# whatever a program does to its desktop stays inside the prefix.
_tarn_unlink_shell_folders() {
  local link
  while IFS= read -r -d '' link; do
    rm -f "$link" && mkdir -p "$link"
  done < <(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type l -print0 2>/dev/null)
}

# Wine's own fonts (Marlett draws the caption buttons, Tahoma and MS Sans Serif the dialogs)
# come with Debian's fonts-wine in /usr/share/wine/fonts, but Debian's Wine 8 never opens that
# folder (its font code asks for "<data folder>\../fonts\" instead of "<data folder>\fonts\"):
# without them the buttons show Marlett's letters "0 1 r" in another face. Wine does read the
# prefix's C:\windows\Fonts, as Windows does: the fonts are linked there.
_tarn_link_wine_fonts() {
  local dir=$WINEPREFIX/drive_c/windows/Fonts font
  mkdir -p "$dir"
  for font in /usr/share/wine/fonts/*.ttf /usr/share/wine/fonts/*.fon; do
    [ -e "$font" ] && ln -sfn "$font" "$dir/${font##*/}"
  done
  return 0
}

# A face the program asks for that the prefix lacks (Courier New for the report pages, MS Sans
# Serif) is replaced by fontconfig's first family for monospace, sans-serif or serif that has the
# characters: by default WenQuanYi Zen Hei's outlines, which lose strokes at 12 and 13 pixels
# (打, 程, 一). This prefix's own fontconfig file (its home is inside the prefix) puts faces with
# bitmaps at those sizes first: Zen Hei Sharp, and for monospace AR PL UMing CN, whose Latin letters
# are half as wide as its Chinese ones like 宋体's, so that the report's columns stay in line.
_tarn_font_fallbacks() {
  mkdir -p "$XDG_CONFIG_HOME/fontconfig"
  cat >"$XDG_CONFIG_HOME/fontconfig/fonts.conf" <<'FONTCONFIG'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <match target="pattern">
    <test name="family"><string>monospace</string></test>
    <edit name="family" mode="prepend_first" binding="strong"><string>AR PL UMing CN</string></edit>
  </match>
  <match target="pattern">
    <test name="family" compare="contains"><string>sans</string></test>
    <edit name="family" mode="prepend_first" binding="strong"><string>WenQuanYi Zen Hei Sharp</string></edit>
  </match>
  <match target="pattern">
    <test name="family"><string>serif</string></test>
    <edit name="family" mode="prepend_first" binding="strong"><string>WenQuanYi Zen Hei Sharp</string></edit>
  </match>
</fontconfig>
FONTCONFIG
}

# Bump when the settings below change, so that existing prefixes take them up.
_tarn_prefix_version=4

# Makes the prefix WINEPREFIX names where it stands: Wine's own first start, then the settings
# above. Run under the prefix's lock.
_tarn_make_prefix() {
  mkdir -p "$HOME"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  _tarn_unlink_shell_folders
  # Wine draws its own title bars where no window manager runs (Xvfb).
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
  # A program that crashes ends there: the debugger named here does not exist, so none starts
  # (Wine's own would print for a while, or wait, and a test run with it).
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /d 'C:\windows\system32\no-debugger.exe %ld %ld' /f >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  # The program's font, 宋体 at 12 pixels, drawn from the CJK font's 12-pixel bitmaps: the
  # outlines lose strokes at that size.
  for font in 宋体 SimSun; do
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d 'WenQuanYi Zen Hei Sharp' /f >/dev/null 2>&1 || true
  done
  _tarn_link_wine_fonts
  _tarn_font_fallbacks
  wineserver -w
  _tarn_unlink_shell_folders
  echo "$_tarn_prefix_version" > "$WINEPREFIX/.tarn-ready"
}

_tarn_prefix_is_ready() {
  [ "$(cat "$1/.tarn-ready" 2>/dev/null)" = "$_tarn_prefix_version" ]
}

# A new prefix is a copy of one made once per architecture and kept beside the others
# (TARN_WINE_DIR/template), not a new Wine first start: that takes 10 to 30 s, and every prefix
# would hold its own copy of Wine's programs and libraries (0.6 GB for 32-bit, 1.3 GB for 64-bit;
# the tests use nine prefixes per architecture). The libraries and programs above 64 KB are hard
# links to the template's files, which nothing writes in place (Wine replaces its files only when
# a new Wine version updates a prefix, and then with the same content in every prefix); everything
# else (registry, users, ProgramData, small files such as win.ini) is a copy of the prefix's own.
# Where hard links cannot be made (another file system) everything is copied.
_tarn_clone_prefix() {
  local template=$TARN_WINE_DIR/template dest=$WINEPREFIX tmp
  (
    flock 8
    _tarn_prefix_is_ready "$template" && exit 0
    [ -e "$template/system.reg" ] && { WINEPREFIX=$template wineserver -k 2>/dev/null; rm -rf "$template"; }
    _tarn_use_prefix "$template"
    _tarn_make_prefix
  ) 8>"$template.lock" || return 1
  _tarn_prefix_is_ready "$template" || return 1
  tmp=$dest.clone.$$
  rm -rf "$tmp" && mkdir -p "$tmp" || return 1
  (cd "$template" && find drive_c/windows drive_c/Program\ Files* -type f -size +64k -print0 |
     xargs -0 -r cp -l --parents -t "$tmp" 2>/dev/null) || true
  cp -a -n "$template/." "$tmp/" || { rm -rf "$tmp"; return 1; }
  # The key wineserver makes for a prefix's own objects; a marker written when the copy is whole.
  rm -f "$tmp/wineserver" "$tmp/.tarn-ready"
  if [ -e "$dest" ]; then
    cp -a -l -f "$tmp/." "$dest/" && rm -rf "$tmp" || { rm -rf "$tmp"; return 1; }
  else
    mv "$tmp" "$dest" || { rm -rf "$tmp"; return 1; }
  fi
  echo "$_tarn_prefix_version" > "$dest/.tarn-ready"
}

tarn_prefix_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    _tarn_prefix_is_ready "$WINEPREFIX" && exit 0
    # A prefix made earlier is brought up to date where it stands (it may hold a demo's state).
    if [ -e "$WINEPREFIX/system.reg" ] || ! _tarn_clone_prefix; then
      _tarn_make_prefix
    fi
  ) 9>"$WINEPREFIX.lock"
  mkdir -p "$HOME"
}
