#pragma once

namespace framework {

/// A file descriptor and its sole owner: closes it when destroyed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
  }
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const noexcept { return descriptor_; }

 private:
  int descriptor_;
};

/// An eventfd that one thread sleeps on (poll for POLLIN) and any thread can
/// set. Setting it several times before it is cleared wakes once.
class WakeEvent {
 public:
  /// Throws std::system_error when the kernel refuses an eventfd.
  WakeEvent();

  /// Makes the descriptor readable. Thread-safe and async-signal-safe.
  void Set() noexcept;
  /// Makes the descriptor unreadable again.
  void Clear() noexcept;

  int Descriptor() const noexcept { return descriptor_.Get(); }

 private:
  FileDescriptor descriptor_;
};

}  // namespace framework
