#pragma once

namespace audio::output {

/// An eventfd that one thread raises (from a real-time callback too: one
/// write, no lock) and another waits for in poll() beside other descriptors.
class Wakeup {
 public:
  /// Throws std::system_error when the kernel refuses an eventfd.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  /// Makes the descriptor readable until Clear. Thread-safe.
  void Raise() noexcept;
  /// Makes it unreadable again.
  void Clear() noexcept;
  /// Readable (POLLIN) once raised.
  int Descriptor() const noexcept { return descriptor_; }

 private:
  int descriptor_;
};

}  // namespace audio::output
