# bash completion for quorel: commands, options, files, and the section and key names of the
# store file already on the line.
_quorel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="list get set get-file put-file dump load compress check export-ini import-ini export-json import-json"
  local words=() i word ended=0 case_option=()
  # The words before the cursor that are not options: the command and its arguments so far.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((ended)) || [[ $word != -* || $word == - ]]; then
      words+=("$word")
    elif [[ $word == -- ]]; then
      ended=1
    elif [[ $word == --case-sensitive ]]; then
      case_option=(--case-sensitive)
    elif [[ $word == --default ]]; then
      ((i++))
    fi
  done
  if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --default ]] && ((!ended)); then
    COMPREPLY=()
    return
  fi
  if [[ $cur == -* ]] && ((!ended)); then
    COMPREPLY=($(compgen -W "--case-sensitive --base64 --default --allow-empty --help --version --" -- "$cur"))
    return
  fi
  if ((${#words[@]} == 0)); then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi
  local command=${words[0]} position=${#words[@]}
  local file=${words[1]}
  file=${file/#\~/$HOME}
  local IFS=$'\n'
  case "$command:$position" in
  *:1 | get-file:4 | put-file:4 | load:2 | export-ini:2 | import-ini:2 | export-json:2 | import-json:2)
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
    ;;
  list:2 | get:2 | set:2 | get-file:2 | put-file:2)
    COMPREPLY=($(compgen -W "$(quorel "${case_option[@]}" list -- "$file" 2>/dev/null)" -- "$cur"))
    ;;
  get:3 | set:3 | get-file:3 | put-file:3)
    COMPREPLY=($(compgen -W "$(quorel "${case_option[@]}" list -- "$file" "${words[2]}" 2>/dev/null)" -- "$cur"))
    ;;
  compress:2)
    COMPREPLY=($(compgen -W $'on\noff' -- "$cur"))
    ;;
  *)
    COMPREPLY=()
    ;;
  esac
}
complete -F _quorel quorel
