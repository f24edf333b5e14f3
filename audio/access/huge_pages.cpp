// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/access/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace audio {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t Rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

// A mapping a huge page larger, so that a whole number of huge pages can be
// cut from it on their boundary; the rest is unmapped.
void* AllocateHugePages(std::size_t bytes) {
  const std::size_t length = Rounded(bytes);
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  if (const std::uintptr_t after = start + length + kHugePage - (aligned + length); after > 0)
    munmap(reinterpret_cast<void*>(aligned + length), after);
  // Without huge pages the memory is still there, in small pages.
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeHugePages(void* memory, std::size_t bytes) noexcept { munmap(memory, Rounded(bytes)); }

}  // namespace audio
