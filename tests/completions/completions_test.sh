#!/usr/bin/env bash
# The shell completions of vistrel and quillet, each run through its shell's
# own machinery: bash's completion function called with the words bash hands
# it, zsh's completion system in a pseudo-terminal (zsh_candidates.zsh), and
# fish's `complete -C`. The options offered must be exactly those of each
# program's --help.
#
# Usage: completions_test.sh VISTREL COMPLETION_DIR QUILLET
set -euo pipefail
vistrel=$(realpath "$1")
completions=$(cd "$2" && pwd)
quillet=$(realpath "$3")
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
# blanks, and an option that takes its value after "=" may be offered with
# the "=" (bash, zsh) or without (fish).
normalize() { sed -e 's/^--[a-z-]*=\(.\)/\1/' -e 's/=$//' -e 's:/$::' -e 's/\\ / /g' | sort -u; }

# The program whose line is completed: its first word.
program_of() { echo "${1%% *}"; }

bash_candidates() {
    local program
    program=$(program_of "$1")
    bash --norc --noprofile -c '
        source "$1"
        program=$3
        complete -p "$program" | grep -q -- "-F _$program" || { echo "$program has no completion function" >&2; exit 1; }
        line=$2
        # Split as readline does with the default COMP_WORDBREAKS: blanks
        # separate words, and "=" is a word of its own.
        spaced=${line//=/ = }
        read -ra COMP_WORDS <<<"$spaced"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        "_$program" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' _ "$completions/$program.bash" "$1" "$program"
}

zsh_candidates() { zsh -f "$here/zsh_candidates.zsh" "$completions" "$1"; }

# fish 4 also lists candidates that hold the typed word elsewhere than at
# their start ("--o" finds "--version"); its pager shows those only when no
# candidate starts with the word, which is what the user sees here.
fish_candidates() {
    fish --no-config -c 'source $argv[1]; or exit 1
        set -l found (complete -C$argv[2] | string replace -r "\t.*" "")
        set -l word (string split " " -- $argv[2])[-1]
        set -l prefixed (string match -- "$word*" $found)
        if test -n "$word"; and set -q prefixed[1]
            printf "%s\n" $prefixed
        else
            printf "%s\n" $found
        end
        true' \
        "$completions/$(program_of "$1").fish" "$1"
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

# quillet: the options of its --help, e.g. "--paste[=SECONDS]" and
# "--help, -h"; the chord's values; nothing after --help, --version or
# --forget.
quillet_options=$("$quillet" --help | sed -n '/^Options:/,/^$/p' | grep -E '^ +-' |
    sed -E 's/^ +//; s/  .*//; s/\[?=[A-Z]+\]?//g; s/, /\n/g' | sort)
[ "$(wc -l <<<"$quillet_options")" -ge 9 ] || { echo "too few options in quillet --help: $quillet_options" >&2; exit 1; }
items=$'--autotype\n--otp\n--field'
without() { grep -v -x -F -e "$(printf "%s\n" "$@")" <<<"$quillet_options"; }
for shell in bash zsh fish; do
    expect $shell "quillet -" "$quillet_options"
    expect $shell "quillet --c" $'--clipboard\n--copy-delay'
    expect $shell "quillet --paste-s" "--paste-shortcut"
    expect $shell "quillet --paste-shortcut=" $'ctrl+v\nctrl+shift+v'
    expect $shell "quillet --paste-shortcut=ctrl+s" "ctrl+shift+v"
    expect $shell "quillet --paste=3 -" "$(without --paste)"
    expect $shell "quillet --paste --clipboard=2 --" "$(without --paste --clipboard -h)"
    expect $shell "quillet --otp -" "$(without --autotype --otp --field)"
    expect $shell "quillet --field=pin -" "$(without --autotype --otp --field)"
    expect $shell "quillet --help -" ""
    expect $shell "quillet --version -" ""
    expect $shell "quillet --forget -" ""
    expect $shell "quillet --recent -" "$(without --recent)"
    expect $shell "quillet wor" ""
done

if [ "$failures" -ne 0 ]; then
    echo "$failures completion case(s) failed" >&2
    exit 1
fi
echo "completions: bash, zsh and fish offer vistrel's options: $(echo $options)"
echo "completions: bash, zsh and fish offer quillet's options: $(echo $quillet_options)"
