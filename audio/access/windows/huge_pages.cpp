// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/huge_pages.h"

#include <new>

namespace audio {

// Windows grants large pages only to accounts with a privilege that users
// seldom hold: ordinary memory.
void* AllocateHugePages(std::size_t bytes) { return ::operator new(bytes); }

void FreeHugePages(void* memory, std::size_t /*bytes*/) noexcept { ::operator delete(memory); }

}  // namespace audio
