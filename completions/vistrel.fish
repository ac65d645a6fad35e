# fish completion for vistrel(1). PATH is a page of the wallpaper site, so no
# files are offered for it; -o offers directories, -r the sizes vistrel probes.
# An option already given is not offered again (vistrel refuses repeats), and
# nothing follows --help or --version.

# True unless one of the given spellings of an option occurs before the word
# being completed. An option right before the cursor is waiting for its
# value, which must stay completable, so it does not count.
function __vistrel_unused
    set -l words (commandline -opc)
    set -e words[1]
    if set -q words[1]; and contains -- $words[-1] $argv
        set -e words[-1]
    end
    for word in $words
        for option in $argv
            string match -q -- "$option*" $word; and return 1
        end
    end
    return 0
end

set -l not_done 'not __fish_seen_argument -s h -l help -l version'
complete -c vistrel -f
complete -c vistrel -n "$not_done; and __vistrel_unused -o --output" -s o -l output -x \
    -a '(__fish_complete_directories)' -d 'Directory for the images and the index file'
complete -c vistrel -n "$not_done; and __vistrel_unused -r --resolution" -s r -l resolution -x \
    -a '7680x4320 5120x2880 3840x2160 1920x1080 1000x563' -d 'Largest size to fetch (WxH)'
complete -c vistrel -n $not_done -s h -l help -d 'Print the help and exit'
complete -c vistrel -n $not_done -l version -d 'Print the version and exit'
