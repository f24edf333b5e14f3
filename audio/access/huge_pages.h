// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>

namespace audio {

/// Memory for a buffer of megabytes that is filled at once (the frames a
/// measurement keeps): asked of the system in huge pages where it grants
/// them (Linux's transparent huge pages; elsewhere ordinary memory), so that
/// the first touch costs one page fault per 2 MiB instead of one per 4 KiB,
/// each of which can cost microseconds. `bytes` greater than 0; throws
/// std::bad_alloc when there is no memory. Freed by FreeHugePages with the
/// same `bytes`.
void* AllocateHugePages(std::size_t bytes);
/// Frees what AllocateHugePages(bytes) gave.
void FreeHugePages(void* memory, std::size_t bytes) noexcept;

/// An allocator of AllocateHugePages, for std::vector.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  explicit HugePageAllocator(const HugePageAllocator<U>& /*other*/) {}
  T* allocate(std::size_t count) { return static_cast<T*>(AllocateHugePages(count * sizeof(T))); }
  void deallocate(T* memory, std::size_t count) noexcept {
    FreeHugePages(memory, count * sizeof(T));
  }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) = default;
};

}  // namespace audio
