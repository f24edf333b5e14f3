#!/usr/bin/env zsh
# SPDX-License-Identifier: GPL-2.0-or-later
# The zsh completion in an interactive zsh on a pseudo-terminal, as a user
# has it: a command line typed, a tab pressed, and every candidate that
# reaches compadd compared with what is expected.
# Usage: zsh_completion_test.zsh ZSH_COMPLETION PLAYER
emulate -L zsh
setopt no_unset
zmodload zsh/zpty
completion=$1
player=${2:A}
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf $work' EXIT
mkdir $work/functions $work/bin $work/lister $work/files $work/files/lessons
cp $completion $work/functions/_VeskarAudioPlayer
ln -s $player $work/bin/VeskarAudioPlayer
# A player whose listing has names with colons, as real machines' have.
cat >$work/lister/VeskarAudioPlayer <<'LISTING'
#!/bin/sh
[ "$1" = --list-devices ] || exit 2
cat <<'DEVICES'
pipewire                                             the PipeWire server's default sink
pipewire:alsa_output.pci-0000_00_1f.3.analog-stereo  Built-in Audio Analog Stereo
alsa                                                 ALSA's default PCM
DEVICES
LISTING
chmod +x $work/lister/VeskarAudioPlayer
touch $work/files/lesson.mp3 $work/files/lesson.ogg $work/files/other.wav

# The candidates of completing LINE, with the player found in BIN, sorted
# and without duplicates, one a line.
candidates() {
  local line=$1 bin=$2 seen
  rm -f $work/offered
  zpty shell zsh -f -i
  zpty -w shell "cd ${(q)work}/files; path=(${(q)bin} \$path)"
  zpty -w shell "fpath=(${(q)work}/functions \$fpath); autoload -U compinit; compinit -u -D"
  zpty -w shell 'compadd() { builtin compadd -O __offered "$@"; print -rl -- $__offered >>'${(q)work}'/offered; builtin compadd "$@" }'
  # The tab completes, then leaves a mark: the test waits for the mark,
  # typing nothing ahead (the terminal is not in raw mode while the
  # completion runs the player).
  zpty -w shell 'finish() { zle complete-word; : >'${(q)work}'/done }; zle -N finish; bindkey "^I" finish'
  zpty -w shell 'echo READY'
  zpty -r -m shell seen '*READY*'
  zpty -r -m shell seen '*READY*'
  rm -f $work/done
  zpty -w -n shell "$line"$'\t'
  local waited
  for waited in {1..100}; do
    [[ -f $work/done ]] && break
    sleep 0.1
  done
  zpty -d shell
  [[ -f $work/offered ]] && sort -u $work/offered | grep -v '^$'
  return 0
}

failures=0
# expect WANT LINE [BIN]
expect() {
  local want=$1 line=$2 got
  got=$(candidates $line ${3:-$work/bin})
  if [[ $got != $want ]]; then
    print -r -- "FAIL: completing '$line'"
    print -r -- "  got:  ${(j:|:)${(f)got}}"
    print -r -- "  want: ${(j:|:)${(f)want}}"
    (( failures += 1 ))
  fi
}

expect --list-devices 'VeskarAudioPlayer --li'
expect $'--pause-when-idle\n--print-request' 'VeskarAudioPlayer --p'
expect --tempo 'VeskarAudioPlayer --te'
expect --normalize 'VeskarAudioPlayer --tempo 0.75 --no'
expect $'--repeat\n--replaygain' 'VeskarAudioPlayer --rep'
expect $'lesson.mp3\nlesson.ogg\nlessons' 'VeskarAudioPlayer less'
# Once the request has begun, only files.
expect '' 'VeskarAudioPlayer other.wav --ver'
# The values of --device are those the player lists.
devices=$(VESKAR_AUDIO_DEVICE= $player --list-devices | cut -d ' ' -f 1 | grep '^alsa' | sort -u)
[[ $devices == alsa* ]] || { print "FAIL: the player lists no ALSA device"; (( failures += 1 )) }
expect $devices 'VeskarAudioPlayer --device als'
expect $devices 'VeskarAudioPlayer --device=als'
expect $'pipewire\npipewire:alsa_output.pci-0000_00_1f.3.analog-stereo' \
  'VeskarAudioPlayer --device pipe' $work/lister

(( failures == 0 )) || exit 1
print "zsh completion: all cases pass"
