#!/usr/bin/env bash
# The Debian packages as a user installs them: `apt install ./FILE.deb` into
# a clean root of the release they were built on (./dev fresh makes it), so
# that apt resolves every dependency from that release's archive; then both
# programs run from the installed files: their versions, vistrel's help, and
# a quillet --clipboard pick under Xvfb (scripts/demo on the installed
# quillet, with a throwaway key and store).
#
# Usage (inside the clean root): installed_test.sh DIR
# DIR holds quillet_*.deb, vistrel_*.deb and the demo script.
set -euo pipefail
dir=$(cd "${1:?usage: installed_test.sh DIR}" && pwd)
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() { # WHAT COMMAND...
    local what=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "installed: $what failed" >&2; exit 1; }
}

quillet_deb=$(ls "$dir"/quillet_*.deb)
vistrel_deb=$(ls "$dir"/vistrel_*.deb)
version=$(dpkg-deb -f "$quillet_deb" Version)

step "apt-get update" apt-get update -qq
# As a user runs it: with the packages' recommendations.
step "apt install of both packages" apt-get install -y -qq "$quillet_deb" "$vistrel_deb"
# What the pick needs beside quillet: a password store, an X server, a key
# sender, a screenshot tool and man.
step "installing the demo's tools" apt-get install -y -qq --no-install-recommends \
    pass xvfb xdotool imagemagick xclip man-db

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[ "$(command -v quillet)" = /usr/bin/quillet ] || fail "quillet is not /usr/bin/quillet"
[ "$(command -v vistrel)" = /usr/bin/vistrel ] || fail "vistrel is not /usr/bin/vistrel"
out=$(quillet --version) || fail "quillet --version exited $?"
[ "$out" = "quillet $version" ] || fail "quillet --version printed '$out'"
out=$(vistrel --version) || fail "vistrel --version exited $?"
[ "$out" = "vistrel $version" ] || fail "vistrel --version printed '$out'"
vistrel --help | grep -q -- '--output' || fail "vistrel --help lacks --output"
# (Read whole first: with pipefail, grep -q's early exit would fail man.)
rendered=$(MANWIDTH=80 man quillet 2>/dev/null || true)
grep -q '^NAME' <<<"$rendered" || fail "man quillet does not render"

if QUILLET=/usr/bin/quillet DEMO_SCREENSHOT=/tmp/installed-picker.png bash "$dir/demo" >"$log" 2>&1; then
    grep '^demo: typed' "$log"
else
    cat "$log" >&2
    fail "the clipboard pick with the installed quillet"
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed: quillet $version and vistrel $version from apt, with their dependencies; both run, and a --clipboard pick under Xvfb works"
