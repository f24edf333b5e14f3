// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>

namespace framework {

/// The CPU time the process has used so far, all its threads (user and
/// system), in the system's resolution; zero where the system cannot tell.
std::chrono::nanoseconds ProcessCpuTime() noexcept;

}  // namespace framework
