// SPDX-License-Identifier: GPL-2.0-or-later
// A Windows program that does nothing but write the moment it returns from
// main (windows/trace.h): what follows, until its parent sees it end, is
// the system's share of a process's end (wine's, under wine).

#include "windows/trace.h"

int main() {
  windows::Trace("exit");
  return 0;
}
