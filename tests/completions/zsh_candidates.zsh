#!/usr/bin/zsh -f
# Prints, one per line, the candidates zsh's completion system offers for a
# command line: an interactive zsh in a pseudo-terminal (zpty) with compinit
# and the completion directory first on fpath, a Tab, then a widget that
# ends the shell. compadd is wrapped so every match it adds is printed
# between \x01 and \x02, which the echo of the typed text never contains.
#
# Usage: zsh_candidates.zsh COMPLETION_DIR 'COMMAND LINE'
zmodload zsh/zpty || exit 1
zpty shell zsh -f -i
zpty -w shell "PS1=''; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
zpty -w shell '__open=$'"'"'\x01'"'"'; __close=$'"'"'\x02'"'"
zpty -w shell 'compadd() {
  if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -A __hits "$@"
  local hit; for hit in $__hits; do print -r -- "$__open$hit$__close"; done
  builtin compadd "$@"
}'
zpty -w shell 'finish() { print -r -- "${__open}END$__close"; exit }; zle -N finish; bindkey "^X" finish; bindkey "^I" complete-word'
zpty -n -w shell "$2"$'\t\x18'
output=""
while zpty -r -t shell line || { sleep 0.05; zpty -r shell line; }; do
  output+=$line
  [[ $output == *$'\x01'END$'\x02'* ]] && break
done
zpty -d shell
[[ $output == *$'\x01'END$'\x02'* ]] || { print -u2 "zsh_candidates: the shell did not finish"; exit 1; }
print -r -- "$output" | grep -a -o $'\x01[^\x02]*\x02' | tr -d $'\x01\x02' | grep -v '^END$'
exit 0
