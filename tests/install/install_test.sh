#!/usr/bin/env bash
# `cmake --install` of a finished build: once into a prefix of its own and
# once under DESTDIR with the prefix /usr, each time the exact tree (no file
# missing, none extra), then the installed programs and pages in use; then
# each of the two components (the two packages) alone.
#
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$source_dir" ] && [ -n "$version" ] || { echo "install_test: not a configured build: $build" >&2; exit 1; }

work=$(mktemp -d /tmp/qinst.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expected_tree ZSH_DIR: every file below the prefix, sorted.
expected_tree() {
    {
        local program
        for program in quillet vistrel; do
            printf '%s\n' "bin/$program" "share/man/man1/$program.1.gz" "share/bash-completion/completions/$program" \
                "share/fish/vendor_completions.d/$program.fish" "share/zsh/$1/_$program" \
                "share/doc/$program/README.md" "share/doc/$program/copyright" "share/doc/$program/changelog.gz"
        done
        printf '%s\n' share/applications/io.quillet.Picker.desktop \
            share/icons/hicolor/scalable/apps/io.quillet.Picker.svg share/doc/vistrel/docs/vistrel.md
        (cd "$source_dir/docs" && find . -type f \( -name '*.md' -o -name '*.png' \) | sed 's|^\./|share/doc/quillet/docs/|')
    } | sort
}

check_tree() { # ROOT ZSH_DIR
    local got want
    got=$(cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
    want=$(expected_tree "$2")
    if [ "$got" != "$want" ]; then
        fail "installed tree under $1 differs (< expected, > installed):"
        diff <(echo "$want") <(echo "$got") >&2 || true
    fi
}

check_installed() { # PREFIX
    local prefix=$1 out
    [ -x "$prefix/bin/quillet" ] || fail "$prefix/bin/quillet is not executable"
    out=$("$prefix/bin/vistrel" --version) || fail "installed vistrel --version failed"
    [ "$out" = "vistrel $version" ] || fail "installed vistrel --version printed '$out'"
    "$prefix/bin/vistrel" --help | grep -q -- '--output' || fail "installed vistrel --help lacks --output"
    for page in quillet vistrel; do
        out=$(MANPATH="$prefix/share/man" MANWIDTH=80 man "$page" 2>&1) || fail "man $page: $out"
        grep -q "^NAME" <<<"$out" && grep -q "$page -" <<<"$out" || fail "man $page did not show the page"
    done
    out=$("$prefix/bin/quillet" --version) || fail "installed quillet --version failed"
    [ "$out" = "quillet $version" ] || fail "installed quillet --version printed '$out'"
    for program in quillet vistrel; do
        bash --norc --noprofile -c 'source "$1"; complete -p "$2"' _ \
            "$prefix/share/bash-completion/completions/$program" "$program" | grep -q -- "-F _$program" ||
            fail "the installed bash completion of $program does not register"
    done
    desktop-file-validate "$prefix/share/applications/io.quillet.Picker.desktop" ||
        fail "the installed desktop entry does not validate"
}

# A prefix of its own: zsh's own site-functions directory.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
check_tree "$work/prefix" site-functions
check_installed "$work/prefix"

# DESTDIR with /usr, as a package build does: Debian's zsh reads
# vendor-completions there, and nothing lands outside DESTDIR/usr.
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install-usr.log"
outside=$(cd "$work/root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "installed outside DESTDIR/usr: $outside"
check_tree "$work/root/usr" vendor-completions
grep -q "Installing: $work/root/usr/bin/quillet" "$work/install-usr.log" ||
    fail "cmake --install did not report the DESTDIR path"

# Each component alone holds its own program and nothing of the other's.
for program in quillet vistrel; do
    other=quillet
    [ "$program" = quillet ] && other=vistrel
    cmake --install "$build" --prefix "$work/$program" --component "$program" >/dev/null
    [ -x "$work/$program/bin/$program" ] || fail "the $program component lacks bin/$program"
    strays=$(cd "$work/$program" && find . -type f -path "*$other*" ! -path "./share/doc/*")
    [ -z "$strays" ] || fail "the $program component holds files of $other: $strays"
done

[ "$failures" -eq 0 ] || exit 1
echo "install: $(expected_tree site-functions | wc -l) files, prefix and DESTDIR trees as expected"
