#!/usr/bin/env bash
# The Debian package: built by CPack from a finished build, its control
# fields, unpacked into a fresh root with dpkg-deb -x and run from there,
# and lintian on it with no error.
#
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/qpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single .deb" >&2; cat "$work/cpack.log" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Suggests

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillet-vistrel ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the project's is $version"
# A name in a comma-separated relation field, with or without a version.
has() { tr ',' '\n' <<<"$2" | sed 's/^ *//; s/ *(.*//; s/ *|.*//' | grep -qx "$1"; }
depends=$(field Depends)
# gnupg and gpg-agent are run, not linked: they come from the package's own
# list; the libraries come from dpkg-shlibdeps reading the binaries.
for package in gnupg gpg-agent libc6 libgtk-4-1 libgtkmm-4.0-0 libcurl4 libgumbo1 libassuan0 libssl3; do
    has "$package" "$depends" || fail "Depends lacks $package: $depends"
done
for package in xclip wl-clipboard; do
    has "$package" "$(field Recommends)" || fail "Recommends lacks $package"
done

# A fresh root: the package's files only.
dpkg-deb -x "$deb" "$work/root"
root=$work/root
for file in usr/bin/quillet usr/bin/vistrel usr/share/man/man1/quillet.1.gz usr/share/man/man1/vistrel.1.gz \
    usr/share/bash-completion/completions/vistrel usr/share/zsh/vendor-completions/_vistrel \
    usr/share/fish/vendor_completions.d/vistrel.fish usr/share/doc/quillet-vistrel/copyright \
    usr/share/doc/quillet-vistrel/changelog.gz usr/share/doc/quillet-vistrel/docs/key-bindings.md; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
done
for program in quillet vistrel; do
    readelf -S "$root/usr/bin/$program" | grep -q '\.debug_info' && fail "$program is not stripped"
done

out=$("$root/usr/bin/vistrel" --version) || fail "vistrel --version exited $?"
[ "$out" = "vistrel $version" ] || fail "vistrel --version printed '$out'"
"$root/usr/bin/vistrel" --help >"$work/help" || fail "vistrel --help exited $?"
grep -q -- '-o,--output OUTPUT' "$work/help" || fail "vistrel --help lacks -o,--output: $(cat "$work/help")"

# Without any display quillet refuses the session, says so, and ends with 0.
set +e
env -i PATH=/usr/bin:/bin HOME="$work" "$root/usr/bin/quillet" >"$work/q.out" 2>"$work/q.err"
status=$?
set -e
[ "$status" -eq 0 ] || fail "quillet without a display exited $status"
grep -q '^quillet: quillet supports the tested Hyprland and Sway setups' "$work/q.err" ||
    fail "quillet without a display did not report the session: $(cat "$work/q.err")"
[ -s "$work/q.out" ] && fail "quillet wrote to standard output: $(cat "$work/q.out")"

for page in quillet vistrel; do
    MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q "^NAME" ||
        fail "man page $page does not render"
done

echo "lintian:"
if ! lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    fail "lintian reports errors"
fi
sed 's/^/  /' "$work/lintian.log"
grep -q '^E:' "$work/lintian.log" && fail "lintian printed error tags"

[ "$failures" -eq 0 ] || exit 1
echo "package: installs into a fresh root and runs; lintian reports no error"
