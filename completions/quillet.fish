# fish completion for quillet(1). The delays take a number of seconds, so
# they get no candidates; the paste chord offers its two values. An option
# already given is not offered again, nor another of --autotype, --otp and
# --field (the last one given wins), and nothing follows --help, -h,
# --version or --forget.

# True unless one of the given options occurs before the word being
# completed, alone or with "=" and a value.
function __quillet_unused
    set -l words (commandline -opc)
    set -e words[1]
    for word in $words
        for option in $argv
            string match -q -- $option $word; and return 1
            string match -q -- "$option=*" $word; and return 1
        end
    end
    return 0
end

set -l not_done 'not __fish_seen_argument -s h -l help -l version -l forget'
complete -c quillet -f
complete -c quillet -n "$not_done; and __quillet_unused --paste" -l paste \
    -d 'Paste with a Ctrl+V chord instead of typing (=SECONDS, default 8)'
complete -c quillet -n "$not_done; and __quillet_unused --clipboard" -l clipboard \
    -d 'Only copy the password to the clipboard (=SECONDS, default 8)'
complete -c quillet -n "$not_done; and __quillet_unused --copy-delay" -l copy-delay \
    -d 'How long Ctrl+C keeps the whole entry in the clipboard (=SECONDS)'
complete -c quillet -n "$not_done; and __quillet_unused --paste-shortcut" -l paste-shortcut -x \
    -a 'ctrl+v ctrl+shift+v' -d 'The paste chord'
complete -c quillet -n "$not_done; and __quillet_unused --autotype --otp --field" -l autotype \
    -d 'Enter delivers the login, a Tab and the password'
complete -c quillet -n "$not_done; and __quillet_unused --autotype --otp --field" -l otp \
    -d 'Enter delivers the current one-time code'
complete -c quillet -n "$not_done; and __quillet_unused --autotype --otp --field" -l field -x \
    -d 'Enter delivers the value of the field KEY'
complete -c quillet -n "$not_done; and __quillet_unused --recent" -l recent \
    -d 'Rank recent picks first on an empty query, and record each pick'
complete -c quillet -n $not_done -l forget -d 'Empty the record of recent picks and exit'
complete -c quillet -n $not_done -s h -l help -d 'Print the help and exit'
complete -c quillet -n $not_done -l version -d 'Print the version and exit'
