#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The command-line surface through the real binary: --print-request for the
# forms of the request, its error line and exit status, and the options.
# Usage: command_line_test.sh PLAYER
set -uo pipefail
player=$1
failures=0

# expect STATUS STDOUT STDERR -- ARGUMENTS...
expect() {
  local status=$1 out=$2 err=$3
  shift 4
  local actual_out actual_err actual_status
  actual_out=$(timeout 10 "$player" "$@" 2>/tmp/veskar-cli-err.$$)
  actual_status=$?
  actual_err=$(cat /tmp/veskar-cli-err.$$)
  if [[ $actual_status != "$status" || $actual_out != "$out" || $actual_err != "$err" ]]; then
    echo "FAIL: $player $*"
    echo "  status $actual_status (want $status)"
    echo "  stdout '$actual_out' (want '$out')"
    echo "  stderr '$actual_err' (want '$err')"
    failures=$((failures + 1))
  fi
}

p=--print-request
expect 0 '{"path":"song.mp3","start_ticks":0,"duration_ms":0}' '' -- $p song.mp3
expect 0 '{"path":"/Lessons/Unit 3.mp3","start_ticks":20000000,"duration_ms":6000}' '' \
  -- $p /Lessons/Unit '3.mp3=20000000#80000000'
expect 0 '{"path":"a.mp3","start_ticks":20000000,"duration_ms":50}' '' -- $p 'a.mp3=20000000#2500000'
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":2000}' '' -- $p 'a.mp3=0#'
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- $p 'a.mp3=anything'
expect 0 '{"path":"a.mp3","start_ticks":80000000,"duration_ms":-6000}' '' -- $p 'a.mp3=80000000#20000000'
expect 0 '{"path":"a.mp3","start_ticks":-1,"duration_ms":2000}' '' -- $p 'a.mp3=-1#'
expect 0 '{"path":"a.mp3","start_ticks":-10000000,"duration_ms":3000}' '' -- $p 'a.mp3=-10000000#20000000'
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":-1}' '' -- $p 'a.mp3=0#-50000'
expect 0 '{"path":"","start_ticks":0,"duration_ms":0}' '' -- $p
expect 0 '{"path":"--help","start_ticks":0,"duration_ms":0}' '' -- $p --help
expect 0 '{"path":"-x.mp3","start_ticks":0,"duration_ms":0}' '' -- $p -x.mp3
expect 0 '{"path":"say \"hi\"\\\u0001.mp3","start_ticks":0,"duration_ms":0}' '' -- $p $'say "hi"\\\x01.mp3'
expect 0 $'{"path":"\xef\xbf\xbd\xef\xbf\xbdname.mp3","start_ticks":0,"duration_ms":0}' '' -- $p $'\xff\xfename.mp3'
expect 0 $'{"path":"\u00e9t\u00e9.mp3","start_ticks":0,"duration_ms":0}' '' -- $p 'été.mp3'

expect 2 '' "Veskar MP3 Player: '2s' ist kein gültiger Integerwert." -- $p 'a.mp3=2s#80000000'
expect 2 '' "Veskar MP3 Player: '8 sec' ist kein gültiger Integerwert." -- $p 'a.mp3=0#8 seconds'
expect 2 '' "Veskar MP3 Player: '' ist kein gültiger Integerwert." -- $p 'a.mp3=#80000000'

# Only the exact words are options, and only before the request; after
# --print-request or "--" everything is the request.
expect 0 '{"path":"-- --version","start_ticks":0,"duration_ms":0}' '' -- $p -- --version
expect 0 '{"path":"a.mp3 --device pulse","start_ticks":0,"duration_ms":0}' '' -- $p a.mp3 --device pulse
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- --device pulse $p a.mp3
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- --device=alsa:hw:0,0 $p a.mp3
expect 0 '{"path":"--device x","start_ticks":0,"duration_ms":0}' '' -- $p --device x

# A device value that names no output: status 2, before anything is opened.
expect 2 '' "Veskar MP3 Player: unknown audio backend 'jack': pipewire, pulse or alsa." -- --device jack a.mp3
expect 2 '' "Veskar MP3 Player: unknown audio backend '': pipewire, pulse or alsa." -- --device= a.mp3
expect 2 '' "Veskar MP3 Player: no device name after 'pulse:'" -- --device pulse: a.mp3
expect 2 '' "Veskar MP3 Player: option '--device' needs a value." -- --device
# --serve reads its requests from standard input, never from the arguments;
# after the request it is part of the request.
expect 2 '' "Veskar MP3 Player: option '--serve' takes no request." -- --serve a.mp3
expect 2 '' "Veskar MP3 Player: option '--serve' takes no request." -- --device alsa --serve -- a.mp3

# The effects' values: each wrong one is one line naming its option, status
# 2, before any device is opened; their values are read before the request.
t="Veskar MP3 Player: option '--tempo' takes a factor from 0.25 to 4, not"
g="Veskar MP3 Player: option '--gain' takes dB from -60 to 24, not"
n="Veskar MP3 Player: option '--normalize' takes LUFS from -70 to -5, not"
expect 2 '' "$t '0.2'" -- --tempo 0.2 a.mp3
expect 2 '' "$t '4.01'" -- --tempo=4.01 a.mp3
expect 2 '' "$t ''" -- --tempo= a.mp3
expect 2 '' "$t '1,5'" -- --tempo 1,5 a.mp3
expect 2 '' "$t '0x2'" -- --tempo 0x2 a.mp3
expect 2 '' "$t 'nan'" -- --tempo nan a.mp3
expect 2 '' "$t 'inf'" -- --tempo inf a.mp3
expect 2 '' "$t '1.5x'" -- --tempo 1.5x --serve
expect 2 '' "$g '24.5'" -- --gain 24.5 a.mp3
expect 2 '' "$g '-61'" -- --gain=-61 a.mp3
expect 2 '' "$g 'loud'" -- --gain loud a.mp3
expect 2 '' "$n '-4'" -- --normalize=-4 a.mp3
expect 2 '' "$n '-71'" -- --normalize=-71 a.mp3
expect 2 '' "$n ''" -- --normalize= a.mp3
# The repetition's values: whole numbers in range, the same way.
r="Veskar MP3 Player: option '--repeat' takes a whole number from 1 to 100, not"
gap="Veskar MP3 Player: option '--gap' takes a whole number of ms from 0 to 60000, not"
expect 2 '' "$r '0'" -- --repeat 0 a.mp3
expect 2 '' "$r '101'" -- --repeat=101 a.mp3
expect 2 '' "$r '2.5'" -- --repeat 2.5 a.mp3
expect 2 '' "$r 'twice'" -- --repeat twice --serve
expect 2 '' "$gap '-1'" -- --gap -1 a.mp3
expect 2 '' "$gap '60001'" -- --gap=60001 a.mp3
expect 2 '' "$gap ''" -- --gap= a.mp3
expect 2 '' "Veskar MP3 Player: option '--repeat' needs a value." -- --repeat
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- --repeat 100 --gap=60000 $p a.mp3
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- --repeat=1 --gap 0 $p a.mp3
r="Veskar MP3 Player: option '--replaygain' takes track or album, not"
expect 2 '' "$r 'loud'" -- --replaygain=loud a.mp3
expect 2 '' "$r ''" -- --replaygain= a.mp3
expect 2 '' "$r 'Track'" -- --replaygain=Track --serve
expect 2 '' "Veskar MP3 Player: option '--tempo' needs a value." -- --tempo
expect 2 '' "Veskar MP3 Player: option '--gain' needs a value." -- --gain
# In range, they leave the request as it is; --normalize and --replaygain take a value only
# after "=", so the word after it is the request.
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- --tempo 0.25 --gain=-60 --normalize $p a.mp3
expect 0 '{"path":"a.mp3","start_ticks":0,"duration_ms":0}' '' -- --tempo=4 --gain 24 --normalize=-70 $p a.mp3
expect 0 '{"path":"-5 a.mp3","start_ticks":0,"duration_ms":0}' '' -- --normalize $p -5 a.mp3
expect 0 '{"path":"album.mp3","start_ticks":0,"duration_ms":0}' '' -- --replaygain=album --replaygain $p album.mp3
expect 0 '{"path":"a.mp3 --serve","start_ticks":0,"duration_ms":0}' '' -- $p a.mp3 --serve
# An output that cannot be opened: status 1 before any event is written.
expect 1 '' "Veskar MP3 Player: cannot open audio device 'alsa:veskar_none': No such file or directory." -- --device alsa:veskar_none --serve
bad_variable=$(VESKAR_AUDIO_DEVICE=oss timeout 10 "$player" a.mp3 2>&1); status=$?
[[ $status == 2 && $bad_variable == "Veskar MP3 Player: VESKAR_AUDIO_DEVICE: unknown audio backend 'oss': pipewire, pulse or alsa." ]] ||
  { echo "FAIL: VESKAR_AUDIO_DEVICE=oss ($status): $bad_variable"; failures=$((failures + 1)); }
# A device that cannot be opened: status 1, naming what was asked, before
# the missing file, also when the level is measured while the device opens.
for measured in "" "--normalize" "--gain 3"; do
  expect 1 '' "Veskar MP3 Player: cannot open audio device 'alsa:veskar_none': No such file or directory." -- --device alsa:veskar_none $measured a.mp3
done
listing=$(timeout 10 "$player" --list-devices); status=$?
[[ $status == 0 && $listing == *"alsa  "* ]] || { echo "FAIL: --list-devices ($status): $listing"; failures=$((failures + 1)); }
help=$("$player" --help); status=$?
[[ $status == 0 && $help == Usage:* && $help == *"man VeskarAudioPlayer" ]] ||
  { echo "FAIL: --help ($status)"; failures=$((failures + 1)); }
[[ $("$player" -h) == "$help" ]] || { echo "FAIL: -h differs from --help"; failures=$((failures + 1)); }
version=$("$player" --version); status=$?
[[ $status == 0 && $version == "VeskarAudioPlayer "* && $version == *libmpg123* ]] ||
  { echo "FAIL: --version ($status): $version"; failures=$((failures + 1)); }

# An empty command line, or one whose arguments join to nothing: a short
# usage at once, status 2, before any device is opened (there is none here).
for arguments in "" "''" "' '" "'' ' '"; do
  usage=$(eval timeout 5 '"$player"' "$arguments" 2>&1 >/dev/null); status=$?
  [[ $status == 2 && $usage == Usage:* ]] ||
    { echo "FAIL: empty command line [$arguments] ($status): $usage"; failures=$((failures + 1)); }
done

rm -f /tmp/veskar-cli-err.$$
if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "command line: all cases pass"
