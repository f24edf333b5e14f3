# SPDX-License-Identifier: GPL-2.0-or-later
# Warnings for the project's own targets (not for third-party headers).
add_library(veskar_warnings INTERFACE)
target_compile_options(veskar_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${VESKAR_WERROR}>:-Werror>)
