# bash completion for quorel: commands, options, files, and the section and key names of the
# store file already on the line.
#
# Names come from the store and may hold anything: they are only ever compared and printed, never
# expanded or evaluated, and each candidate is quoted with printf %q so that the line runs with
# exactly that name.

# What the shell makes of a word as typed (backslashes, '...', "...", $'...', a leading ~/),
# without expanding anything else; the result in _quorel_word.
_quorel_unquote() {
  local in=$1 out= c quote= ansi= i n=${#1}
  [[ $in == "~/"* ]] && in=$HOME${in:1} && n=${#in}
  for ((i = 0; i < n; i++)); do
    c=${in:i:1}
    if [[ $quote == "'" ]]; then
      [[ $c == "'" ]] && quote= || out+=$c
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=
      elif [[ $c == '\' && ${in:i+1:1} == [\$\`\"\\] ]]; then
        out+=${in:i+1:1}
        ((i++))
      else
        out+=$c
      fi
    elif [[ $quote == '$' ]]; then
      if [[ $c == "'" ]]; then
        # printf %b decodes the escapes of $'...' that printf %q writes; it evaluates nothing.
        printf -v ansi %b "$ansi"
        out+=$ansi ansi= quote=
      elif [[ $c == '\' && ${in:i+1:1} == "'" ]]; then
        ansi+="'"
        ((i++))
      else
        ansi+=$c
      fi
    elif [[ $c == '\' ]]; then
      out+=${in:i+1:1}
      ((i++))
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
    elif [[ $c == '$' && ${in:i+1:1} == "'" ]]; then
      quote='$'
      ((i++))
    else
      out+=$c
    fi
  done
  [[ $quote == '$' ]] && printf -v ansi %b "$ansi" && out+=$ansi
  _quorel_word=$out
}

# Offers each of the names (one a line on standard input) that starts with $1, under the tool's
# case rule ($2 non-empty: exactly; otherwise "A" to "Z" match "a" to "z" and nothing else),
# quoted for the command line.
_quorel_offer() {
  local prefix=$1 exact=$2 name quoted
  local -a names
  mapfile -t names
  local upper='[ABCDEFGHIJKLMNOPQRSTUVWXYZ]'
  [[ -z $exact ]] && prefix=${prefix,,$upper}
  for name in "${names[@]}"; do
    if [[ -n $exact ]]; then
      [[ $name == "$prefix"* ]] || continue
    else
      [[ ${name,,$upper} == "$prefix"* ]] || continue
    fi
    printf -v quoted %q "$name"
    COMPREPLY+=("$quoted")
  done
}

# Files and folders starting with the word, quoted the same way; a folder goes on completing.
_quorel_files() {
  local prefix=$1 name quoted
  local -a names
  mapfile -t names < <(compgen -f -- "$prefix")
  for name in "${names[@]}"; do
    printf -v quoted %q "$name"
    [[ -d $name ]] && quoted+=/
    COMPREPLY+=("$quoted")
  done
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
    compopt -o nospace 2>/dev/null
  fi
}

# The words of a command line as the shell splits it, at blanks outside quotes, each as typed,
# in _quorel_words; the last one is the word at the cursor, maybe empty. Bash's own COMP_WORDS
# also splits at "=", ":" and "@", which names may hold. In _quorel_break: how much of the word
# at the cursor stands up to its last such character outside quotes, which bash does not replace.
_quorel_split() {
  local line=$1 c quote= word= started=0 i n=${#1}
  _quorel_words=() _quorel_break=0
  for ((i = 0; i < n; i++)); do
    c=${line:i:1}
    if [[ $quote == "'" ]]; then
      word+=$c
      [[ $c == "'" ]] && quote=
    elif [[ -n $quote ]]; then
      word+=$c
      if [[ $c == '\' ]]; then
        word+=${line:i+1:1}
        ((i++))
      elif [[ $quote == '"' && $c == '"' || $quote == '$' && $c == "'" ]]; then
        quote=
      fi
    elif [[ $c == [[:blank:]] || $c == $'\n' ]]; then
      ((started)) && _quorel_words+=("$word")
      word= started=0 _quorel_break=0
    else
      word+=$c started=1
      if [[ $c == '\' ]]; then
        word+=${line:i+1:1}
        ((i++))
      elif [[ $c == "'" || $c == '"' ]]; then
        quote=$c
      elif [[ $c == '$' && ${line:i+1:1} == "'" ]]; then
        word+="'" quote='$'
        ((i++))
      elif [[ $c == [=:@] ]]; then
        _quorel_break=${#word}
      fi
    fi
  done
  _quorel_words+=("$word")
}

_quorel() {
  COMPREPLY=()
  # The line up to the cursor, split as the shell will split it when it runs.
  local -a line
  if [[ -n ${COMP_LINE+set} ]]; then
    _quorel_split "${COMP_LINE:0:COMP_POINT}"
    line=("${_quorel_words[@]}")
  else
    _quorel_split "${COMP_WORDS[COMP_CWORD]}"
    line=("${COMP_WORDS[@]:0:COMP_CWORD}" "${_quorel_words[@]: -1}")
  fi
  local last=$((${#line[@]} - 1)) kept=$_quorel_break
  local cur=${line[last]}
  local commands=$'list\nget\nset\nget-file\nput-file\ndump\nload\ncompress\ncheck\nexport-ini\nimport-ini\nexport-json\nimport-json'
  local options=$'--case-sensitive\n--base64\n--default\n--allow-empty\n--help\n--version\n--'
  local words=() i word ended=0 exact=
  # The words before the cursor that are not options: the command and its arguments so far.
  for ((i = 1; i < last; i++)); do
    word=${line[i]}
    if ((ended)) || [[ $word != -* || $word == - ]]; then
      _quorel_unquote "$word"
      words+=("$_quorel_word")
    elif [[ $word == -- ]]; then
      ended=1
    elif [[ $word == --case-sensitive ]]; then
      exact=1
    elif [[ $word == --default ]]; then
      ((i++))
    fi
  done
  if ((last > 0)) && [[ ${line[last - 1]} == --default ]] && ((!ended)); then
    return
  fi
  if [[ $cur == -* ]] && ((!ended)); then
    _quorel_offer "$cur" 1 <<<"$options"
    return
  fi
  if ((${#words[@]} == 0)); then
    _quorel_offer "$cur" 1 <<<"$commands"
    return
  fi
  local typed=${cur:0:kept}
  _quorel_unquote "$cur"
  cur=$_quorel_word
  local command=${words[0]} position=${#words[@]}
  local file=${words[1]} case_option=()
  [[ -n $exact ]] && case_option=(--case-sensitive)
  case "$command:$position" in
  *:1 | get-file:4 | put-file:4 | load:2 | export-ini:2 | import-ini:2 | export-json:2 | import-json:2)
    _quorel_files "$cur"
    ;;
  list:2 | get:2 | set:2 | get-file:2 | put-file:2)
    _quorel_offer "$cur" "$exact" < <(quorel "${case_option[@]}" list -- "$file" 2>/dev/null)
    ;;
  get:3 | set:3 | get-file:3 | put-file:3)
    _quorel_offer "$cur" "$exact" < <(quorel "${case_option[@]}" list -- "$file" "${words[2]}" 2>/dev/null)
    ;;
  compress:2)
    _quorel_offer "$cur" 1 <<<$'on\noff'
    ;;
  esac
  # Bash replaces only what follows the last "=", ":" or "@" of the word: the candidates give up
  # what stands before it.
  if ((kept > 0)); then
    local -a whole=("${COMPREPLY[@]}")
    COMPREPLY=()
    for word in "${whole[@]}"; do
      [[ $word == "$typed"* ]] && COMPREPLY+=("${word:kept}")
    done
  fi
}
complete -F _quorel quorel
