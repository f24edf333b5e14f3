# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for VeskarAudioPlayer (bash-completion loads it by the
# command's name): the options, the values of --device as the player
# itself lists them on this machine, and files for the request.

# The values --list-devices prints, one a line before their descriptions;
# bounded in time, as a hung sound server would hang the listing.
_VeskarAudioPlayer_devices() {
  timeout 3 "$1" --list-devices 2>/dev/null | cut -d ' ' -f 1
}

_VeskarAudioPlayer() {
  local cur prev words cword split
  _init_completion -s -n : || return

  # Options only come before the request: once a word that is no option
  # has begun it (or "--" or --print-request has), all is the request.
  local index request_begun=
  for ((index = 1; index < cword; index++)); do
    case ${words[index]} in
      --device | --tempo | --gain | --repeat | --gap) ((index++)) ;;
      --device=* | --tempo=* | --gain=* | --repeat=* | --gap=* | --normalize | --normalize=* | --replaygain | --replaygain=* | --pause-when-idle | --serve | --list-devices | --help | -h | --version) ;;
      *)
        request_begun=1
        break
        ;;
    esac
  done

  if [[ -z $request_begun && $prev == --device ]]; then
    COMPREPLY=($(compgen -W "$(_VeskarAudioPlayer_devices "$1")" -- "$cur"))
    __ltrim_colon_completions "$cur"
    return
  fi
  # A factor, a level, a count or a gap is the caller's to type.
  if [[ -z $request_begun && ($prev == --tempo || $prev == --gain || $prev == --repeat || $prev == --gap) ]]; then
    return
  fi
  if [[ -z $request_begun && $prev == --replaygain ]] && $split; then
    COMPREPLY=($(compgen -W "track album" -- "$cur"))
    return
  fi
  $split && return

  if [[ -z $request_begun && $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--device --list-devices --serve --pause-when-idle
      --tempo --gain --normalize --replaygain --repeat --gap
      --print-request --help -h --version --' -- "$cur"))
    return
  fi
  _filedir
} && complete -F _VeskarAudioPlayer VeskarAudioPlayer
