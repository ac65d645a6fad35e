# bash completion for quillet(1)                             -*- shell-script -*-
#
# The delays take a number of seconds, so they get no candidates; the paste
# chord offers its two values. An option already given is not offered again,
# nor another of --autotype, --otp and --field (the last one given wins, so a
# second one only undoes the first), and nothing follows --help, -h,
# --version or --forget.

_quillet() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]:-}
    COMPREPLY=()

    # With "=" in COMP_WORDBREAKS, "--paste-shortcut=ctrl" arrives as the
    # words "--paste-shortcut" "=" "ctrl".
    local option=""
    if [[ $cur == "=" ]]; then
        option=$prev
        cur=""
    elif [[ $prev == "=" ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]:-}
    fi
    if [[ -n $option ]]; then
        if [[ $option == --paste-shortcut ]]; then
            mapfile -t COMPREPLY < <(compgen -W 'ctrl+v ctrl+shift+v' -- "$cur")
        fi
        return
    fi

    local word used=" "
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            -h | --help | --version | --forget) return ;;
            --autotype | --otp | --field | --field=*) used+="--autotype --otp --field= " ;;
            --paste | --paste=*) used+="--paste " ;;
            --clipboard | --clipboard=*) used+="--clipboard " ;;
            --copy-delay | --copy-delay=*) used+="--copy-delay " ;;
            --paste-shortcut | --paste-shortcut=*) used+="--paste-shortcut= " ;;
            --recent) used+="--recent " ;;
        esac
    done

    if [[ $cur == -* ]]; then
        local candidate offered=()
        for candidate in --paste --clipboard --copy-delay --paste-shortcut= --autotype --otp --field= \
            --recent --forget --help -h --version; do
            [[ $used == *" $candidate "* ]] || offered+=("$candidate")
        done
        mapfile -t COMPREPLY < <(compgen -W "${offered[*]}" -- "$cur")
        # An option that takes its value after "=" waits for it.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    fi
}

complete -F _quillet quillet
