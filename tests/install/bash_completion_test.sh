#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion through bash-completion, as an interactive shell runs
# it: the words of a command line in COMP_WORDS (split at "=" and ":" as
# bash splits them), the completion function called, COMPREPLY compared.
# Usage: bash_completion_test.sh COMPLETION PLAYER
set -uo pipefail
export LC_ALL=C
completion=$(realpath "$1")
player=$(realpath "$2")
library=/usr/share/bash-completion/bash_completion
if [[ ! -r $library ]]; then
  echo "SKIP: bash-completion is not installed (scripts/setup installs it)"
  exit 77
fi
failures=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/files/lessons"
touch "$work/files/lesson one.mp3" "$work/files/lesson two.ogg" "$work/files/other.wav"
# A player whose listing has names with colons, as real machines' have.
cat >"$work/listing-player" <<'LISTING'
#!/bin/sh
[ "$1" = --list-devices ] || exit 2
cat <<'DEVICES'
pipewire                                             the PipeWire server's default sink
pipewire:alsa_output.pci-0000_00_1f.3.analog-stereo  Built-in Audio Analog Stereo
pulse                                                the PulseAudio server's default sink
pulse:alsa_output.pci-0000_00_1f.3.analog-stereo     Built-in Audio Analog Stereo
alsa                                                 ALSA's default PCM
alsa:pulse                                           PulseAudio Sound Server
DEVICES
LISTING
chmod +x "$work/listing-player"

# completions PROGRAM LINE WORD... : what completing the last WORD of LINE
# (the words as bash split LINE) offers, one a line, sorted.
completions() {
  local program=$1 line=$2
  shift 2
  (cd "$work/files" && bash --norc --noprofile -c '
    library=$1 completion=$2 line=$3
    shift 3
    source "$library"
    source "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    _VeskarAudioPlayer "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$library" "$completion" "$line" "$program" "$@") | sort
}

# expect WANT PROGRAM LINE WORD...: WANT holds the completions, one a line.
expect() {
  local want=$1
  shift
  local got
  got=$(completions "$@")
  if [[ $got != "$want" ]]; then
    echo "FAIL: completing '$2'"
    echo "  got:  $(echo "$got" | paste -sd '|')"
    echo "  want: $(echo "$want" | paste -sd '|')"
    failures=$((failures + 1))
  fi
}

lister=$work/listing-player
expect "--list-devices" "$player" "VeskarAudioPlayer --li" --li
expect "--serve" "$player" "VeskarAudioPlayer --device pulse --se" --device pulse --se
expect $'--pause-when-idle\n--print-request' "$player" "VeskarAudioPlayer --p" --p
expect $'lesson one.mp3\nlesson two.ogg\nlessons' "$player" "VeskarAudioPlayer less" less
expect "other.wav" "$player" "VeskarAudioPlayer -- oth" -- oth
# An effect's value is typed, and the word after it is still before the request.
expect "" "$player" "VeskarAudioPlayer --tempo " --tempo ""
expect "--normalize" "$player" "VeskarAudioPlayer --tempo 0.75 --no" --tempo 0.75 --no
expect "other.wav" "$player" "VeskarAudioPlayer --gain=-6 --normalize oth" --gain = -6 --normalize oth
expect "" "$player" "VeskarAudioPlayer --repeat " --repeat ""
expect "other.wav" "$player" "VeskarAudioPlayer --repeat 3 --gap=250 oth" --repeat 3 --gap = 250 oth
expect "album" "$player" "VeskarAudioPlayer --replaygain=al" --replaygain = al
expect "other.wav" "$player" "VeskarAudioPlayer --replaygain --tempo=2 oth" --replaygain --tempo = 2 oth
# Once the request has begun everything is a file, also what looks like an option.
expect "" "$player" "VeskarAudioPlayer other.wav --ver" other.wav --ver
expect "other.wav" "$player" "VeskarAudioPlayer --print-request oth" --print-request oth
expect $'pipewire\npipewire:alsa_output.pci-0000_00_1f.3.analog-stereo' \
  "$lister" "VeskarAudioPlayer --device pipe" --device pipe
expect "alsa_output.pci-0000_00_1f.3.analog-stereo" \
  "$lister" "VeskarAudioPlayer --device pulse:al" --device pulse : al
expect $'alsa\nalsa:pulse' "$lister" "VeskarAudioPlayer --device=al" --device = al
expect "pulse" "$lister" "VeskarAudioPlayer --device alsa:p" --device alsa : p
# The real player's listing: every value it prints is offered.
values=$("$player" --list-devices | cut -d ' ' -f 1 | grep '^alsa' | sort)
[[ $values == alsa* ]] || { echo "FAIL: the player lists no ALSA device"; failures=$((failures + 1)); }
expect "$values" "$player" "VeskarAudioPlayer --device als" --device als

((failures == 0)) || exit 1
echo "bash completion: all cases pass"
