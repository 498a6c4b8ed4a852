# bash completion for zimol                                   -*- shell-script -*-
#
# The commands, options and arguments come from the zimol being completed (its --help),
# so that they are those of that build: a command's options, its values' choices, and
# what each positional argument is (ARCHIVE: *.zim files and folders; MEMBER: the names
# in that archive, from `zimol list -0`; PATH: files; MOUNTPOINT and -C: folders).
# A member's name is offered quoted for the shell (printf %q), whatever bytes it holds.
# Needs nothing from the bash-completion package.

# The word as the shell will give it to the program: backslashes, '...', "..." and
# $'...' undone, nothing expanded. Sets _zimol_word.
_zimol_dequote() {
  local LC_ALL=C
  local w=$1 out= c part seg
  local -i i=0 j n=${#1}
  while ((i < n)); do
    c=${w:i:1}
    if [[ $c == '\' ]]; then
      out+=${w:i+1:1}
      ((i += 2))
    elif [[ $c == "'" ]]; then
      seg=${w:i+1}
      seg=${seg%%"'"*}
      out+=$seg
      ((i += ${#seg} + 2))
    elif [[ $c == '"' ]]; then
      ((j = i + 1))
      while ((j < n)) && [[ ${w:j:1} != '"' ]]; do
        if [[ ${w:j:1} == '\' && ${w:j+1:1} == [\\\"\$\`] ]]; then
          ((j++))
        fi
        out+=${w:j:1}
        ((j++))
      done
      ((i = j + 1))
    elif [[ $c == '$' && ${w:i+1:1} == "'" ]]; then
      ((j = i + 2))
      while ((j < n)) && [[ ${w:j:1} != "'" ]]; do
        [[ ${w:j:1} == '\' ]] && ((j++))
        ((j++))
      done
      seg=${w:i+2:j-i-2}
      # seg holds no unescaped quote: inside $'...' nothing is run or expanded.
      [[ ${seg: -1} == '\' && ${seg: -2} != '\\' ]] && seg=${seg%'\'}
      eval "part=\$'$seg'"
      out+=$part
      ((i = j + 1))
    else
      out+=$c
      ((i++))
    fi
  done
  _zimol_word=$out
}

# Adds compgen's words to COMPREPLY, one a line, as they are.
_zimol_reply() {
  mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen "$@" 2>/dev/null)
}

# The zimol being completed, as the shell would find it.
_zimol_program() {
  local p=${COMP_WORDS[0]}
  [[ $p == '~/'* ]] && p=$HOME/${p#'~/'}
  printf '%s' "$p"
}

_zimol() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local zimol
  zimol=$(_zimol_program)
  COMPREPLY=()

  # The command: the first word that is not an option.
  local command= word
  local -i i k cmdat=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word != -?* ]]; then
      command=$word
      cmdat=i
      break
    fi
  done

  local help
  if [[ -z $command ]]; then
    help=$("$zimol" --help 2>/dev/null)
    if [[ $cur == -* ]]; then
      _zimol_reply -W "$(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$help" | tr ',' ' ')" -- "$cur"
    else
      _zimol_reply -W "$(sed -n '/^Subcommands:/,$s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")" -- "$cur"
    fi
    return 0
  fi

  help=$("$zimol" "$command" --help 2>/dev/null) || return 0
  # Each option line: its names, then its value's word when it takes one.
  local -a names=() valued=()
  local line first rest
  while IFS= read -r line; do
    [[ $line == '  -'* ]] || continue
    line=${line#  }
    first=${line%% *}
    rest=${line#"$first"}
    rest=${rest# }
    names+=(${first//,/ })
    if [[ $rest =~ ^[A-Z][A-Z_]*(:|[[:space:]]|$) ]]; then
      valued+=(${first//,/ })
    fi
  done < <(sed -n '/^Options:/,/^[A-Z]/p' <<<"$help")

  local -a positionals=()
  line=$(sed -n 's/^Usage: [^[]*\[OPTIONS\] //p' <<<"$help")
  for word in $line; do
    word=${word//[\[\]]/}
    positionals+=("$word")
  done

  # The value of an option.
  local v
  for v in "${valued[@]}"; do
    if [[ $prev == "$v" ]]; then
      case $prev in
        -C)
          compopt -o filenames 2>/dev/null
          _zimol_reply -d -- "$cur"
          ;;
        --charset)
          _zimol_reply -W "$(iconv -l 2>/dev/null | tr ',/' '  ')" -- "$cur"
          ;;
        *)
          # Choices the help gives as {a,b,c}; files otherwise.
          local choices
          choices=$(grep -E "^  ([^ ]*,)?$prev([ ,]|$)" <<<"$help" | sed -n 's/.*{\([^}]*\)}.*/\1/p' | head -n 1)
          if [[ -n $choices ]]; then
            _zimol_reply -W "${choices//,/ }" -- "$cur"
          else
            compopt -o filenames 2>/dev/null
            _zimol_reply -f -- "$cur"
          fi
          ;;
      esac
      return 0
    fi
  done

  if [[ $cur == -* ]]; then
    _zimol_reply -W "${names[*]}" -- "$cur"
    return 0
  fi

  # Which positional argument this is, and the archive named before it. One of many
  # before the last (mount's ARCHIVE...) takes every word after it: each completes as it
  # does, which for ARCHIVE offers folders too, for the MOUNTPOINT after.
  local -i at=0 skip many
  for ((many = 0; many < ${#positionals[@]} - 1; many++)); do
    [[ ${positionals[many]} == *... ]] && break
  done
  local archive= charset=
  for ((i = cmdat + 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -?* ]]; then
      skip=0
      for v in "${valued[@]}"; do
        [[ $word == "$v" ]] && skip=1
      done
      if ((skip)); then
        [[ $word == --charset ]] && charset=${COMP_WORDS[i + 1]}
        ((i++))
      fi
      continue
    fi
    if ((at < ${#positionals[@]})) && [[ ${positionals[at]%...} == ARCHIVE ]]; then
      _zimol_dequote "$word"
      archive=$_zimol_word
    fi
    ((at == many && many < ${#positionals[@]} - 1)) || ((at++))
  done
  local kind=
  if ((at < ${#positionals[@]})); then
    kind=${positionals[at]}
  elif ((${#positionals[@]} > 0)) && [[ ${positionals[${#positionals[@]} - 1]} == *... ]]; then
    kind=${positionals[${#positionals[@]} - 1]}
  fi
  kind=${kind%...}

  case $kind in
    '') ;;  # the command takes no more
    ARCHIVE)
      compopt -o filenames 2>/dev/null
      _zimol_reply -d -- "$cur"
      _zimol_reply -f -X '!*.zim' -- "$cur"
      ;;
    MEMBER)
      [[ -n $archive && $archive != - ]] || return 0
      # Names are bytes: read and quoted so, whatever the locale takes for characters.
      local LC_ALL=C
      _zimol_dequote "$cur"
      local prefix=$_zimol_word member quoted
      local -a options=(list -0)
      [[ -n $charset ]] && options+=(--charset "$charset")
      while IFS= read -r -d '' member; do
        if [[ $member == "$prefix"* ]]; then
          printf -v quoted %q "$member"
          COMPREPLY+=("$quoted")
        fi
      done < <("$zimol" --no-progress "${options[@]}" "$archive" 2>/dev/null)
      ;;
    MOUNTPOINT)
      compopt -o filenames 2>/dev/null
      _zimol_reply -d -- "$cur"
      ;;
    *)
      compopt -o filenames 2>/dev/null
      _zimol_reply -f -- "$cur"
      ;;
  esac
  return 0
}
complete -F _zimol zimol
