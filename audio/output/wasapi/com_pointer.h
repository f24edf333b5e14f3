// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

namespace audio::output::wasapi {

/// A COM interface pointer and its sole owner: releases it when destroyed.
/// Move-only.
template <typename Interface>
class ComPointer {
 public:
  ComPointer() noexcept = default;
  ~ComPointer() { Reset(); }
  ComPointer(ComPointer&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPointer& operator=(ComPointer&& other) noexcept {
    if (this != &other) {
      Reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  ComPointer(const ComPointer&) = delete;
  ComPointer& operator=(const ComPointer&) = delete;

  Interface* operator->() const noexcept { return pointer_; }
  Interface* Get() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  /// Where a call that hands out an interface puts it; releases the one
  /// held before.
  Interface** Out() noexcept {
    Reset();
    return &pointer_;
  }
  /// As Out, for calls that hand out a void**.
  void** OutVoid() noexcept { return reinterpret_cast<void**>(Out()); }

 private:
  void Reset() noexcept {
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }

  Interface* pointer_ = nullptr;
};

/// Throws std::system_error "WHAT: <the system's text>" when `result`
/// says a COM call failed.
inline void Check(HRESULT result, const char* what) {
  if (FAILED(result))
    throw std::system_error(static_cast<int>(result), std::system_category(), what);
}

}  // namespace audio::output::wasapi
