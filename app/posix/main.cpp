// SPDX-License-Identifier: GPL-2.0-or-later
#include <string>
#include <vector>

#include "app/program.h"

// argv[0], the program path, is skipped.
int main(int argc, char* argv[]) {
  return app::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
