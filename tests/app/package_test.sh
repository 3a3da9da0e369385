#!/usr/bin/env bash
# Desktop integration: what `cmake --install` puts in place, and the .deb that cpack builds, which
# must unpack and start. Usage: package_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
id=org.tessary.Desktop

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/tessary-desktop share/applications/$id.desktop share/metainfo/$id.metainfo.xml; do
  [[ -e $work/prefix/$file ]] || fail "cmake --install did not install $file"
done
for size in 32 128 256 512; do
  icon=$work/prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
  [[ -f $icon ]] || fail "no ${size}px icon"
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not ${size}x$size"
done
if [[ -d $source/demo ]]; then
  [[ -d $work/prefix/share/tessary-desktop/demo ]] || fail "the demo is not installed"
fi
appstreamcli validate --no-net "$work/prefix/share/metainfo/$id.metainfo.xml"
desktop-file-validate "$work/prefix/share/applications/$id.desktop"
grep -qx "StartupWMClass=$id" "$work/prefix/share/applications/$id.desktop" || fail "StartupWMClass"
grep -qx "Icon=$id" "$work/prefix/share/applications/$id.desktop" || fail "Icon"

# cpack first brings the whole build up to date, then installs it into its staging folder.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
info=$(dpkg-deb -I "$deb")
grep -q "Package: tessary-desktop" <<<"$info" || fail "package name"
grep -q "Version: 0.1.9" <<<"$info" || fail "package version"
grep -q "Depends:.*libwebkit2gtk-4.1-0" <<<"$info" || fail "no WebKitGTK dependency: $info"
grep -q "Depends:.*libgtk-3-0" <<<"$info" || fail "no GTK dependency"
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/tessary-desktop ./usr/share/applications/$id.desktop \
  ./usr/share/metainfo/$id.metainfo.xml ./usr/share/icons/hicolor/512x512/apps/$id.png; do
  grep -q " $file\$" <<<"$contents" || fail "$file missing from the package"
done

# The unpacked package starts and shows its window.
dpkg -x "$deb" "$work/root"
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 10 display <&"$fd" || fail "Xvfb did not start"
mkdir -p "$work/home"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache DISPLAY=:$display NO_AT_BRIDGE=1 \
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
  dbus-run-session -- bash -c '
    "$1" & app=$!
    timeout 30 xdotool search --sync --onlyvisible --name "^Tessary$" >/dev/null || exit 1
    kill $app' _ "$work/root/usr/bin/tessary-desktop" >/dev/null 2>&1 ||
  fail "the packaged application did not show its window"
echo "ok: package"
