#!/usr/bin/env bash
# The Debian packages: built by CPack from a finished build, one per program
# (quillet_VERSION_ARCH.deb and vistrel_VERSION_ARCH.deb); their control
# fields and file lists; each unpacked alone into a fresh directory with
# dpkg-deb -x and run from there; the copyright file in the machine-readable
# format with the MIT licence; lintian on each with no error and none of the
# hardening tags.
#
# Installing each with `apt install ./x.deb` into a fresh Debian root would
# also resolve the dependencies, but takes minutes and the network; this test
# checks the dependency fields instead, and that vistrel's libraries pull in
# no GTK (through the library packages' own dependencies on this machine).
#
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)

work=$(mktemp -d /tmp/qpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
made=$(cd "$work/out" && ls -- *.deb 2>/dev/null | sort | tr '\n' ' ')
[ "$made" = "quillet_${version}_$arch.deb vistrel_${version}_$arch.deb " ] ||
    { echo "cpack made '$made', not the two packages" >&2; cat "$work/cpack.log" >&2; exit 1; }

# The packages of this machine that hold a shared library of this
# architecture, by soname: the names differ between Debian releases (libcurl4
# or libcurl4t64, libgumbo1 or libgumbo3), and a package built here must name
# this release's.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
library_package() {
    dpkg-query -S "*/$multiarch/$1" 2>/dev/null | sed -n 's/^\([^:,]*\)[:,].*/\1/p' | sort -u | head -n 1
}
# The names a dependency on that library may use: its package and what the
# package provides (libspdlog1.10 provides libspdlog1.10-fmt9, which the
# library's shlibs file names on Debian 12).
library_packages() {
    local holder
    holder=$(library_package "$1")
    [ -n "$holder" ] || return 0
    echo "$holder"
    relations "$(dpkg-query -W -f='${Provides}' "$holder" 2>/dev/null)"
}

# A name in a comma-separated relation field, with or without a version;
# "a | b" alternatives are kept whole.
relations() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *([^)]*)//g; s/ *$//'; }
has() { relations "$2" | grep -qxF -- "$1"; }

# The binary packages a package depends on, directly and through the
# dependencies of its dependencies, as this machine's package database has
# them (first alternatives only).
closure() {
    local todo=("$@") seen=" " name deps
    while [ ${#todo[@]} -gt 0 ]; do
        name=${todo[0]}
        todo=("${todo[@]:1}")
        [[ $seen == *" $name "* ]] && continue
        seen+="$name "
        deps=$(dpkg-query -W -f='${Depends},${Pre-Depends}' "$name" 2>/dev/null) || continue
        while read -r dep; do
            [ -n "$dep" ] && todo+=("$dep")
        done < <(relations "$deps" | sed 's/ *|.*//; s/:any$//')
    done
    echo "$seen"
}

check_package() { # NAME DEPENDS RECOMMENDS FILES...
    local name=$1 want_depends=$2 want_recommends=$3
    shift 3
    local deb=$work/out/${name}_${version}_$arch.deb root=$work/root-$name field
    echo "package: $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Architecture Source Section Depends Recommends Suggests | sed 's/^/  /'
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$name" ] || fail "$name: Package is $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "$name: Version is $(field Version), the project's is $version"
    [ "$(field Source)" = quillet-vistrel ] || fail "$name: Source is $(field Source)"
    for package in $want_depends; do
        has "$package" "$(field Depends)" || fail "$name: Depends lacks $package: $(field Depends)"
    done
    while read -r package; do
        [ -n "$package" ] || continue
        has "$package" "$(field Recommends)" || fail "$name: Recommends lacks $package: $(field Recommends)"
    done <<<"$want_recommends"

    # Its own files, and no program, page or completion of the other one.
    dpkg-deb -x "$deb" "$root"
    # Every library the program needs, by the name of this release's package.
    local soname holders found
    for soname in $(readelf -d "$root/usr/bin/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        holders=$(library_packages "$soname")
        found=0
        for package in $holders; do has "$package" "$(field Depends)" && found=1; done
        [ "$found" -eq 1 ] || fail "$name: Depends names no package of $soname (${holders:-none here}): $(field Depends)"
    done
    for file in "$@" usr/share/doc/$name/copyright usr/share/doc/$name/changelog.gz; do
        [ -f "$root/$file" ] || fail "$name lacks /$file"
    done
    local other=quillet
    [ "$name" = quillet ] && other=vistrel
    local strays
    # (The documentation may name the other program: the README tells of both.)
    strays=$(cd "$root" && find . -type f -path "*$other*" ! -path "./usr/share/doc/*")
    [ -z "$strays" ] || fail "$name holds files of $other: $strays"
    readelf -S "$root/usr/bin/$name" | grep -q '\.debug_info' && fail "$name is not stripped"
    cmp -s "$root/usr/share/doc/$name/copyright" "$source_dir/cmake/debian/copyright" ||
        fail "$name's copyright file is not cmake/debian/copyright"

    echo "  lintian:"
    if ! lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian-$name.log" 2>&1; then
        fail "lintian reports errors on $name"
    fi
    sed 's/^/    /' "$work/lintian-$name.log"
    grep -q '^E:' "$work/lintian-$name.log" && fail "lintian printed error tags on $name"
    grep -q 'hardening-' "$work/lintian-$name.log" && fail "lintian printed hardening tags on $name"
    return 0
}

curl_package=$(library_package libcurl.so.4)
gumbo_package=$(library_package "$(readelf -d "$build/vistrel/vistrel" | sed -n 's/.*(NEEDED).*\[\(libgumbo[^]]*\)\].*/\1/p')")
[ -n "$curl_package" ] && [ -n "$gumbo_package" ] || { echo "package: no package of this machine holds libcurl or gumbo" >&2; exit 1; }

check_package quillet "gpg gpg-agent gpgconf libc6 libgtk-4-1 libgtkmm-4.0-0" \
    $'pinentry-gnome3 | pinentry-qt | pinentry-gtk2\nwl-clipboard\nxclip' \
    usr/bin/quillet usr/share/man/man1/quillet.1.gz usr/share/bash-completion/completions/quillet \
    usr/share/zsh/vendor-completions/_quillet usr/share/fish/vendor_completions.d/quillet.fish \
    usr/share/applications/io.quillet.Picker.desktop usr/share/icons/hicolor/scalable/apps/io.quillet.Picker.svg \
    usr/share/doc/quillet/README.md usr/share/doc/quillet/docs/key-bindings.md
check_package vistrel "libc6 $curl_package $gumbo_package" "" \
    usr/bin/vistrel usr/share/man/man1/vistrel.1.gz usr/share/bash-completion/completions/vistrel \
    usr/share/zsh/vendor-completions/_vistrel usr/share/fish/vendor_completions.d/vistrel.fish \
    usr/share/doc/vistrel/README.md usr/share/doc/vistrel/docs/vistrel.md

# What each package pulls in: vistrel none of GTK, quillet none of the
# fetcher's own libraries (libcurl, gumbo) and not the gnupg metapackage.
vistrel_deps=$(relations "$(dpkg-deb -f "$work/out/vistrel_${version}_$arch.deb" Depends)" | sed 's/ *|.*//')
vistrel_closure=$(closure $vistrel_deps)
grep -q -E ' lib(gtk|gtkmm|gdk|glibmm)[^ ]*' <<<"$vistrel_closure" &&
    fail "vistrel pulls in GTK: $(grep -o -E ' lib(gtk|gtkmm|gdk|glibmm)[^ ]*' <<<"$vistrel_closure" | tr '\n' ' ')"
[[ $vistrel_closure == *" $curl_package "* ]] || fail "the dependency walk did not reach $curl_package: $vistrel_closure"
quillet_depends=$(dpkg-deb -f "$work/out/quillet_${version}_$arch.deb" Depends)
# (ICU is quillet's own too: it lower-cases the query with it.)
for package in "$curl_package" "$gumbo_package" gnupg; do
    has "$package" "$quillet_depends" && fail "quillet depends on $package: $quillet_depends"
done
vistrel_depends=$(dpkg-deb -f "$work/out/vistrel_${version}_$arch.deb" Depends)
for package in libgtk-4-1 libgtkmm-4.0-0 gpg gnupg; do
    has "$package" "$vistrel_depends" && fail "vistrel depends on $package: $vistrel_depends"
done

# Each program from its own unpacked package.
out=$("$work/root-vistrel/usr/bin/vistrel" --version) || fail "vistrel --version exited $?"
[ "$out" = "vistrel $version" ] || fail "vistrel --version printed '$out'"
"$work/root-vistrel/usr/bin/vistrel" --help >"$work/help" || fail "vistrel --help exited $?"
grep -q -- '-o,--output OUTPUT' "$work/help" || fail "vistrel --help lacks -o,--output: $(cat "$work/help")"

quillet=$work/root-quillet/usr/bin/quillet
out=$(env -i PATH=/usr/bin:/bin "$quillet" --version) || fail "quillet --version exited $?"
[ "$out" = "quillet $version" ] || fail "quillet --version printed '$out'"
env -i PATH=/usr/bin:/bin "$quillet" --help >"$work/qhelp" 2>"$work/qhelp.err" || fail "quillet --help exited $?"
grep -q -- '--clipboard\[=SECONDS\]' "$work/qhelp" || fail "quillet --help lacks --clipboard: $(cat "$work/qhelp")"
[ -s "$work/qhelp.err" ] && fail "quillet --help wrote to standard error: $(cat "$work/qhelp.err")"
# Without any display quillet refuses the session, says so, and ends with 0.
set +e
env -i PATH=/usr/bin:/bin HOME="$work" "$quillet" >"$work/q.out" 2>"$work/q.err"
status=$?
set -e
[ "$status" -eq 0 ] || fail "quillet without a display exited $status"
grep -q '^quillet: quillet supports the tested Hyprland and Sway setups' "$work/q.err" ||
    fail "quillet without a display did not report the session: $(cat "$work/q.err")"
[ -s "$work/q.out" ] && fail "quillet wrote to standard output: $(cat "$work/q.out")"

for page in quillet vistrel; do
    # Read whole before it is searched: grep -q stops at the first match, and
    # a long page's man then dies of SIGPIPE, which pipefail would count.
    rendered=$(MANWIDTH=80 man -l "$work/root-$page/usr/share/man/man1/$page.1.gz" 2>/dev/null || true)
    grep -q "^NAME" <<<"$rendered" || fail "man page $page does not render"
done

# The copyright file: DEP-5, every file under the MIT licence with its full
# text, the text of LICENSE.
copyright=$source_dir/cmake/debian/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -qx 'Files: \*' "$copyright" && grep -qx 'License: MIT' "$copyright" ||
    fail "the copyright file does not put every file under the MIT licence"
license_text=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./')
copyright_text=$(sed -n '/^ Permission is hereby granted/,$p' "$copyright" | sed 's/^ //')
[ "$license_text" = "$copyright_text" ] || fail "the licence text of the copyright file differs from LICENSE"

[ "$failures" -eq 0 ] || exit 1
echo "packages: quillet and vistrel apart, each runs from its unpacked files; lintian reports no error and no hardening tag"
