#!/usr/bin/env bash
# vistrel's shell completions, each run through its shell's own machinery:
# bash's completion function called with the words bash hands it, zsh's
# completion system in a pseudo-terminal (zsh_candidates.zsh), and fish's
# `complete -C`. The options offered must be exactly those of `vistrel --help`.
#
# Usage: completions_test.sh VISTREL COMPLETION_DIR
set -euo pipefail
vistrel=$(realpath "$1")
completions=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/vcomp.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/walls" "$work/wall papers"
: >"$work/walls.txt"
cd "$work"

# The options the program has, from its help: the first field of each line
# of the "Options:" section, e.g. "-o,--output".
options=$("$vistrel" --help | sed -n '/^Options:/,$p' | grep -E '^ +-' | awk '{print $1}' | tr ',' '\n' | sort)
[ -n "$options" ] || { echo "no options in vistrel --help" >&2; exit 1; }

# The candidates as a sorted list, whatever the shell's spelling: fish
# repeats an "--option=" prefix and ends directories with "/", zsh escapes
# blanks.
normalize() { sed -e 's/^--[a-z]*=//' -e 's:/$::' -e 's/\\ / /g' | sort -u; }

bash_candidates() {
    bash --norc --noprofile -c '
        source "$1"
        complete -p vistrel | grep -q -- "-F _vistrel" || { echo "vistrel has no completion function" >&2; exit 1; }
        line=$2
        # Split as readline does with the default COMP_WORDBREAKS: blanks
        # separate words, and "=" is a word of its own.
        spaced=${line//=/ = }
        read -ra COMP_WORDS <<<"$spaced"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        _vistrel vistrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' _ "$completions/vistrel.bash" "$1"
}

zsh_candidates() { zsh -f "$here/zsh_candidates.zsh" "$completions" "$1"; }

fish_candidates() {
    fish --no-config -c 'source $argv[1]; or exit 1; complete -C$argv[2] | string replace -r "\t.*" ""; true' \
        "$completions/vistrel.fish" "$1"
}

failures=0
# expect SHELL LINE EXPECTED: EXPECTED is a newline-separated list.
expect() {
    local shell=$1 line=$2 want raw got
    want=$(printf '%s\n' "$3" | sed '/^$/d' | sort -u)
    if ! raw=$("${shell}_candidates" "$line"); then
        printf 'FAIL %s: %q: the shell failed\n' "$shell" "$line" >&2
        failures=$((failures + 1))
        return
    fi
    got=$(normalize <<<"$raw" | sed '/^$/d')
    if [ "$got" != "$want" ]; then
        printf 'FAIL %s: %q\n  want: %s\n  got:  %s\n' "$shell" "$line" "$(echo $want)" "$(echo $got)" >&2
        failures=$((failures + 1))
    fi
}

others_after_output=$(grep -v -x -e -o -e --output <<<"$options")
directories=$'walls\nwall papers'
for shell in bash zsh fish; do
    expect $shell "vistrel -" "$options"
    expect $shell "vistrel --o" "--output"
    expect $shell "vistrel -o walls -" "$others_after_output"
    expect $shell "vistrel -o wa" "$directories"
    expect $shell "vistrel --output=wa" "$directories"
    expect $shell "vistrel -o wall" "$directories"
    expect $shell "vistrel -o walls." ""
    expect $shell "vistrel -r 19" "1920x1080"
    expect $shell "vistrel --resolution=3" "3840x2160"
    expect $shell "vistrel -r " $'7680x4320\n5120x2880\n3840x2160\n1920x1080\n1000x563'
    expect $shell "vistrel --help -" ""
    expect $shell "vistrel --version -" ""
    expect $shell "vistrel gal" ""
done

if [ "$failures" -ne 0 ]; then
    echo "$failures completion case(s) failed" >&2
    exit 1
fi
echo "completions: bash, zsh and fish offer vistrel's options: $(echo $options)"
