// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <windows.h>

#include <utility>

namespace windows {

/// A kernel object handle and its sole owner: closes it when destroyed.
/// Holds none when null or INVALID_HANDLE_VALUE (what CreateFileW returns on
/// failure). Move-only.
class Handle {
 public:
  Handle() noexcept = default;
  /// Takes `handle`, which may be null or INVALID_HANDLE_VALUE for none.
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  ~Handle() { Close(); }

  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  /// The handle, still owned; null or INVALID_HANDLE_VALUE for none.
  HANDLE Get() const noexcept { return handle_; }
  bool Valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  /// Hands the handle over to the caller, who must close it.
  HANDLE Release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  void Close() noexcept {
    if (Valid()) ::CloseHandle(handle_);
  }

  HANDLE handle_ = nullptr;
};

}  // namespace windows
