#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The manual page renders without a single warning, through groff and through
# man, and documents every option the player's --help names.
# Usage: man_page_test.sh PAGE PLAYER   (PAGE "none": scdoc was not found)
set -u
page=$1
player=$2
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$page" != none ] || skip "scdoc was not found when the build was configured: no manual page"
for tool in groff man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

warnings=$(groff -Tutf8 -ww -z -man "$page" 2>&1)
[ -z "$warnings" ] || fail "groff -ww warns: $warnings"
# man formats for the terminal it finds; a fixed width keeps its line
# breaking, and so its warnings, the same everywhere.
text=$(MANWIDTH=80 man --warnings -l "$page" 2>/tmp/veskar-man-warnings.$$)
warnings=$(cat /tmp/veskar-man-warnings.$$)
rm -f /tmp/veskar-man-warnings.$$
[ -z "$warnings" ] || fail "man --warnings warns: $warnings"
case $text in
  *"VeskarAudioPlayer(1)"*SYNOPSIS*OPTIONS*ENVIRONMENT*"EXIT STATUS"*SIGNALS*FILES*EXAMPLES*"SEE ALSO"*) ;;
  *) fail "the page lacks a section, or has them out of order" ;;
esac

# Every option --help lists (at the start of its lines) has an item of its
# own in OPTIONS: the item's first line, indented by one step, names it.
options=$("$player" --help | sed -n 's/^  \(-[-a-z]*\).*/\1/p; s/^  --help, \(-h\).*/\1/p')
[ -n "$options" ] || fail "no option found in --help"
items=$(printf '%s\n' "$text" | sed -n '/^OPTIONS$/,/^[A-Z]/p' | grep '^       -')
for option in $options; do
  printf '%s\n' "$items" | grep -q -e "[ ,]$option\([ ,=]\|$\)" ||
    fail "OPTIONS has no item for $option"
done

[ "$failures" -eq 0 ] || exit 1
echo "manual page: renders without warnings and documents $(echo $options | wc -w) options"
