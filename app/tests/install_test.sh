#!/usr/bin/env bash
# Installs the build into a temporary folder (DESTDIR, and a prefix of its own) and checks the installed app:
# the program, the desktop entry with its background action, the icon at every size, the AppStream file.
# Usage: install_test.sh <build folder>
set -euo pipefail

build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="/opt/vostel test"
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >"$root.log" 2>&1 || { cat "$root.log"; exit 1; }
rm -f "$root.log"
installed=$root$prefix

failed=0
fail() {
  echo "install_test: $*" >&2
  failed=1
}

[ -x "$installed/bin/vostel-recorder-app" ] || fail "no program in bin/"

entry=$installed/share/applications/nl.vostel.recorder.desktop
if [ -f "$entry" ]; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
  grep -qxF "Exec=\"$prefix/bin/vostel-recorder-app\"" "$entry" || fail "the entry does not start the installed program"
  grep -qxF "Actions=background;" "$entry" || fail "the entry has no background action"
  grep -qxF "Exec=\"$prefix/bin/vostel-recorder-app\" --vostel-background" "$entry" ||
    fail "the background action does not pass --vostel-background"
  grep -qxF "Icon=nl.vostel.recorder" "$entry" || fail "the entry names another icon"
  # The window's class (checked by the window tests) ties a running window to this entry: its id.
  grep -qxF "StartupWMClass=$(basename "$entry" .desktop)" "$entry" || fail "the entry's StartupWMClass is not its id"
else
  fail "no desktop entry nl.vostel.recorder.desktop"
fi

for size in 16 22 24 32 48 64 128 256 512; do
  icon=$installed/share/icons/hicolor/${size}x${size}/apps/nl.vostel.recorder.png
  if [ -f "$icon" ]; then
    [ "$(identify -format '%m %wx%h' "$icon")" = "PNG ${size}x${size}" ] || fail "$icon is not a ${size} px PNG"
    # Beside other apps in a menu: transparent corners, and a ring with smooth edges. A box between the middle
    # and the right edge, above the middle, holds part of the ring's edges and none of the corners.
    [ "$(identify -format '%[channels] %[opaque]' "$icon")" = "srgba false" ] ||
      fail "$icon has no transparent pixels"
    box=$((size * 3 / 10))
    colours=$(convert "$icon" -crop "${box}x${box}+$((size / 2))+$((size / 5))" +repage -unique-colors -format '%w' info:)
    [ "$colours" -ge 6 ] || fail "$icon has $colours colours along the ring's edge; it is not anti-aliased"
  else
    fail "no icon at ${size}x${size}"
  fi
done

metainfo=$installed/share/metainfo/nl.vostel.recorder.metainfo.xml
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net "$metainfo" >"$root/validate.log" 2>&1 || {
    cat "$root/validate.log"
    fail "appstreamcli refuses $metainfo"
  }
  grep -qF '<launchable type="desktop-id">nl.vostel.recorder.desktop</launchable>' "$metainfo" ||
    fail "the AppStream file does not name the desktop entry"
else
  fail "no AppStream file nl.vostel.recorder.metainfo.xml"
fi

exit $failed
