#!/usr/bin/env bash
# Desktop integration: what `cmake --install` puts in place, and the .deb that cpack builds, which
# must pass lintian with no error or warning, install with apt, start from its installed path and
# leave the machine as it found it. Usage: package_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
xvfb_pid=""
installed_here=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  if [[ -n $installed_here ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -qq --purge \
      tessary-desktop >/dev/null || echo "could not remove the test's tessary-desktop package" >&2
  fi
  # The web processes of a killed application may still be writing their cache for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
id=org.tessary.Desktop
metainfo=share/metainfo/org.tessary.desktop.metainfo.xml

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/tessary-desktop bin/tessary-commands share/applications/$id.desktop $metainfo \
  share/man/man1/tessary-desktop.1.gz share/man/man1/tessary-commands.1.gz \
  share/doc/tessary-desktop/copyright share/doc/tessary-desktop/changelog.Debian.gz; do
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

# AppStream: no issue at all, pedantic ones included. Without network the screenshot addresses
# cannot be fetched; each must name one of the README's screenshots.
validation=$(appstreamcli validate --pedantic --no-net "$work/prefix/$metainfo" 2>&1) ||
  fail "appstreamcli: $validation"
! grep -qE '^[EWIP]: ' <<<"$validation" || fail "appstreamcli: $validation"
grep -o 'https://[^<]*/screenshots/[^<]*\.png' "$work/prefix/$metainfo" | while read -r url; do
  [[ -f $source/docs/screenshots/${url##*/} ]] || fail "screenshot $url is not in docs/screenshots"
  grep -q "docs/screenshots/${url##*/}" "$source/README.md" || fail "${url##*/} is not in the README"
done

desktop=$work/prefix/share/applications/$id.desktop
desktop-file-validate "$desktop"
grep -qx "StartupWMClass=$id" "$desktop" || fail "StartupWMClass"
grep -qx "Icon=$id" "$desktop" || fail "Icon"
grep -qx "Exec=tessary-desktop %F" "$desktop" || fail "the entry does not take files"
for type in image/jpeg image/png image/heic image/webp video/mp4 video/quicktime application/pdf \
  application/zip x-content/image-dcf; do
  grep -q "^MimeType=.*$type;" "$desktop" || fail "$type is not offered"
done
grep -qx "Actions=Quit;" "$desktop" || fail "the entry has no Quit action"
# The action's group runs to the next group; its translated names come before its Exec.
sed -n '/^\[Desktop Action Quit\]$/,/^\[Desktop Entry\]$/p' "$desktop" |
  grep -qx "Exec=tessary-desktop --quit" ||
  fail "the Quit action does not quit"

# Both manual pages render without a warning.
for page in tessary-desktop tessary-commands; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$work/prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$page.1: $warnings"
done

# cpack first brings the whole build up to date, then installs it into its staging folder.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
info=$(dpkg-deb -I "$deb")
grep -q "Package: tessary-desktop" <<<"$info" || fail "package name"
grep -q "Version: 0.1.9-1" <<<"$info" || fail "package version"
grep -q "Depends:.*libwebkit2gtk-4.1-0" <<<"$info" || fail "no WebKitGTK dependency: $info"
grep -q "Depends:.*libgtk-3-0" <<<"$info" || fail "no GTK dependency"
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/tessary-desktop ./usr/bin/tessary-commands ./usr/share/applications/$id.desktop \
  ./usr/$metainfo ./usr/share/icons/hicolor/512x512/apps/$id.png \
  ./usr/share/man/man1/tessary-desktop.1.gz ./usr/share/doc/tessary-desktop/copyright; do
  grep -q " $file\$" <<<"$contents" || fail "$file missing from the package"
done
# "Open with" only: the package never makes itself a default application.
! grep -q "mimeapps.list" <<<"$contents" || fail "the package changes default applications"

report=$(lintian --fail-on none "$deb" 2>&1)
! grep -qE '^[EW]: ' <<<"$report" || fail "lintian: $report"
echo "lintian: ${report:-clean}"

# Installed with apt (which checks the dependencies), started from its installed path, removed
# again at the end. A tessary-desktop the machine already had is left alone.
if [[ $(id -u) != 0 ]]; then
  echo "ok: package (installing skipped: not root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' tessary-desktop 2>/dev/null | grep -q "ok installed"; then
  echo "ok: package (installing skipped: tessary-desktop is already installed here)"
  exit 0
fi
installed_here=1
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
  --no-install-recommends "$deb" >/dev/null || fail "apt-get could not install $deb"
[[ $(/usr/bin/tessary-desktop --version) == "tessary-desktop 0.1.9" ]] || fail "installed --version"
[[ $(/usr/bin/tessary-commands --version </dev/null) == "tessary-commands 0.1.9" ]] ||
  fail "installed tessary-commands --version"
[[ -d /usr/share/tessary-desktop/demo || ! -d $source/demo ]] || fail "the installed demo is missing"
# The installed runner finds the installed background service (in libexec, not beside it) and
# starts it for a forwarded command.
mkdir -p "$work/service-home"
answer=$(HOME=$work/service-home XDG_CONFIG_HOME=$work/service-home/.config \
  dbus-run-session -- /usr/bin/tessary-commands <<<'{"command":"watched_folders"}' 2>/dev/null)
[[ $answer == '{"ok":[]}' ]] || fail "the installed runner did not reach the service: $answer"

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 display <&"$fd" || fail "Xvfb did not start"
mkdir -p "$work/home"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache DISPLAY=:$display NO_AT_BRIDGE=1 \
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 \
  dbus-run-session -- bash -c '
    /usr/bin/tessary-desktop & app=$!
    timeout 90 xdotool search --sync --onlyvisible --name "^Tessary$" >/dev/null || exit 1
    kill $app; wait $app || true' >"$work/app.log" 2>&1 ||
  fail "the installed application did not show its window: $(tail -c 2000 "$work/app.log")"
echo "ok: package"
