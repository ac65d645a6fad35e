# bash completion for vistrel(1)                             -*- shell-script -*-
#
# PATH is a page of the wallpaper site, so it is left alone; -o offers
# directories, -r the sizes vistrel probes. An option already given is not
# offered again (vistrel refuses repeats), and nothing follows --help or
# --version.

_vistrel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]:-}
    COMPREPLY=()

    # With "=" in COMP_WORDBREAKS, "--output=dir" arrives as the words
    # "--output" "=" "dir".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]:-}
    fi

    case $prev in
        -o | --output)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        -r | --resolution)
            mapfile -t COMPREPLY < <(compgen -W '7680x4320 5120x2880 3840x2160 1920x1080 1000x563' -- "$cur")
            return
            ;;
    esac

    local word used=" "
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            -h | --help | --version) return ;;
            -o | --output | -o?* | --output=*) used+="-o --output " ;;
            -r | --resolution | -r?* | --resolution=*) used+="-r --resolution " ;;
        esac
    done

    if [[ $cur == -* ]]; then
        local option offered=()
        for option in -o --output -r --resolution -h --help --version; do
            [[ $used == *" $option "* ]] || offered+=("$option")
        done
        mapfile -t COMPREPLY < <(compgen -W "${offered[*]}" -- "$cur")
    fi
}

complete -F _vistrel vistrel
