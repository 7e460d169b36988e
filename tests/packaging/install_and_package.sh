#!/usr/bin/env bash
# Installs the build under a temporary root and builds the Debian packages, then
# checks what each holds and what it depends on: the client's package must run
# on a machine without a desktop.
#   install_and_package.sh BUILD_DIR WITH_WINDOW(0|1)
set -euo pipefail
build=$1
with_window=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root="$work/root/usr"
[ -x "$root/lib/freshen/freshen" ] || fail "no lib/freshen/freshen"
[ -x "$root/bin/freshen-publish" ] || fail "no bin/freshen-publish"
[ "$(readlink "$root/bin/freshen")" = "../lib/freshen/freshen" ] || fail "bin/freshen is not a relative link to the client"
for page in freshen.1 freshen-publish.1; do
  [ -s "$root/share/man/man1/$page" ] || fail "no man page $page"
  # man's own formatter must take the page without a warning.
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$root/share/man/man1/$page" 2>&1) || fail "groff refused $page"
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
done
# The installed client runs from the link, finds its version and needs no display.
env -u DISPLAY -u WAYLAND_DISPLAY "$root/bin/freshen" --version >/dev/null || fail "installed freshen --version failed"
if [ "$with_window" = 1 ]; then
  [ -f "$root/lib/freshen/freshen-window.so" ] || fail "no lib/freshen/freshen-window.so"
  [ -f "$root/lib/freshen/page/index.html" ] || fail "no bundled page"
fi

(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null) || fail "cpack failed"
client=$(ls "$work"/packages/freshen_*.deb)
depends=$(dpkg-deb -f "$client" Depends)
echo "freshen depends on: $depends"
if grep -Eiq 'gtk|webkit|gdk|libx11|wayland' <<<"$depends"; then fail "the client's package depends on a desktop library"; fi
# Listed first: grep -q would close the pipe under dpkg-deb.
client_files=$(dpkg-deb -c "$client")
grep -q '/usr/lib/freshen/freshen$' <<<"$client_files" || fail "the client's package lacks the client"
grep -q 'man1/freshen-publish.1' <<<"$client_files" || fail "the client's package lacks the man pages"
if grep -q 'freshen-window.so' <<<"$client_files"; then fail "the client's package holds the window module"; fi
if [ "$with_window" = 1 ]; then
  window=$(ls "$work"/packages/freshen-window_*.deb)
  window_depends=$(dpkg-deb -f "$window" Depends)
  echo "freshen-window depends on: $window_depends"
  grep -q 'libwebkit2gtk' <<<"$window_depends" || fail "the window package does not depend on WebKitGTK"
  grep -q 'freshen (= ' <<<"$window_depends" || fail "the window package does not depend on the client"
  window_files=$(dpkg-deb -c "$window")
  grep -q 'page/index.html' <<<"$window_files" || fail "the window package lacks the page"
  grep -q 'freshen-window.so' <<<"$window_files" || fail "the window package lacks the module"
fi
echo "installed and packaged"
