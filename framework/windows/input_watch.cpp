// SPDX-License-Identifier: GPL-2.0-or-later
// Standard input on Windows: a handle that may be a pipe, a file or a
// console, none of which the loop's wait can watch for "readable". A reader
// thread reads it with blocking calls and posts each read to the loop,
// reading again only once the loop has taken it, so that a caller that
// writes faster than commands are handled fills the pipe, not memory.

#include "framework/input_watch.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "windows/handle.h"
#include "windows/wtf8.h"

namespace framework {

namespace {

/// Bytes read from a pipe or a file at a time.
constexpr DWORD kReadSize = 64 * 1024;
/// UTF-16 code units read from a console at a time.
constexpr DWORD kConsoleReadUnits = 16 * 1024;
/// How long, in ms, Stop waits for a reader whose read it cancelled: on
/// Windows a cancelled read returns at once. A read that is not cancelled
/// (a console on some systems; every read under wine, which cancels no
/// synchronous read of a pipe) keeps its thread until the process ends, and
/// the thread touches nothing of the loop's: a longer wait would only delay
/// the end (under wine, quit ended the process after 365 ms with a wait of
/// 100 ms, after 266 ms with this one).
constexpr DWORD kReaderEndTimeout = 10;
constexpr DWORD kReaderCheckInterval = 5;
/// What a console takes as the end of its input: Ctrl+Z at the start of a
/// line, as the C runtime and cmd take it.
constexpr wchar_t kConsoleEnd = L'\x1a';

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

/// One read of standard input.
struct Read {
  std::string bytes;
  /// Nothing more comes: its end, an error, or the read cancelled.
  bool end = false;
};

}  // namespace

struct InputWatch::State : std::enable_shared_from_this<State> {
  State(Application& loop, BytesHandler bytes, EndHandler end)
      : application(loop), onBytes(std::move(bytes)), onEnd(std::move(end)) {}

  /// The reader's thread, given its own reference to the state, which so
  /// lives as long as the thread.
  static DWORD WINAPI RunReader(void* parameter) {
    const std::unique_ptr<std::shared_ptr<State>> state(
        static_cast<std::shared_ptr<State>*>(parameter));
    (*state)->ReadAll();
    return 0;
  }

  /// On the reader's thread: reads and hands on until the end or Stop.
  void ReadAll() noexcept {
    try {
      const bool console = IsConsole(input);
      for (;;) {
        Read read = console ? ReadConsole() : ReadFile();
        if (!Hand(std::move(read.bytes), read.end) || read.end) return;
      }
    } catch (...) {
      // Out of memory for a read: the input ends there, if the loop can
      // still be told.
      try {
        Hand({}, true);
      } catch (...) {
        return;
      }
    }
  }

  Read ReadFile() const {
    std::string bytes(kReadSize, '\0');
    DWORD count = 0;
    // A pipe's writer gone says ERROR_BROKEN_PIPE, a file's end 0 bytes.
    if (!::ReadFile(input, bytes.data(), kReadSize, &count, nullptr) || count == 0)
      return {{}, true};
    bytes.resize(count);
    return {std::move(bytes), false};
  }

  // A character beyond the BMP may come in two reads: its first half waits
  // for its second, so that both make one character of WTF-8.
  Read ReadConsole() {
    for (;;) {
      std::wstring units(kConsoleReadUnits, L'\0');
      DWORD count = 0;
      if (!::ReadConsoleW(input, units.data(), kConsoleReadUnits, &count, nullptr) || count == 0)
        return {{}, true};
      units.resize(count);
      if (lineStart && units.front() == kConsoleEnd) return {{}, true};
      lineStart = units.back() == L'\n';
      units.insert(0, pendingHalf);
      pendingHalf.clear();
      if (IS_HIGH_SURROGATE(units.back())) {
        pendingHalf = units.back();
        units.pop_back();
      }
      if (!units.empty()) return {windows::Wtf8OfWide(units), false};
    }
  }

  /// On the reader's thread: posts a read to the loop and waits until the
  /// loop has taken it. False once stopped.
  bool Hand(std::string bytes, bool end) {
    std::unique_lock lock(mutex);
    if (stopped) return false;
    inFlight = true;
    // Under the lock: Stop, which the application outlives, cannot pass
    // between the check and the post.
    application.Post([state = shared_from_this(), bytes = std::move(bytes), end] {
      state->Deliver(bytes, end);
    });
    taken.wait(lock, [this] { return stopped || !inFlight; });
    return !stopped;
  }

  /// On the loop's thread.
  void Deliver(const std::string& bytes, bool end) {
    {
      const std::lock_guard lock(mutex);
      if (stopped) return;
      inFlight = false;
      if (end) stopped = true;
    }
    taken.notify_one();
    if (end)
      onEnd();
    else
      onBytes(std::span(bytes.data(), bytes.size()));
  }

  void Stop() noexcept {
    {
      const std::lock_guard lock(mutex);
      if (stopped && !thread.Valid()) return;
      stopped = true;
    }
    taken.notify_one();
    if (!thread.Valid()) return;
    // A reader blocked in a read of a pipe or a file gives it up; one that
    // was about to read is cancelled once it has begun.
    for (DWORD waited = 0; waited < kReaderEndTimeout; waited += kReaderCheckInterval) {
      ::CancelSynchronousIo(thread.Get());
      if (::WaitForSingleObject(thread.Get(), kReaderCheckInterval) == WAIT_OBJECT_0) break;
    }
    thread = windows::Handle();
  }

  Application& application;
  BytesHandler onBytes;
  EndHandler onEnd;
  /// The process's standard input, not owned.
  HANDLE input = nullptr;
  windows::Handle thread;

  std::mutex mutex;
  std::condition_variable taken;
  bool stopped = false;   // guarded by mutex
  bool inFlight = false;  // guarded by mutex

  // The reader's own.
  bool lineStart = true;
  std::wstring pendingHalf;
};

InputWatch::InputWatch(Application& application, BytesHandler onBytes, EndHandler onEnd)
    : state_(std::make_shared<State>(application, std::move(onBytes), std::move(onEnd))) {
  state_->input = ::GetStdHandle(STD_INPUT_HANDLE);
  // A caller that passed no standard input (a GUI program's way) gave an
  // input that has ended.
  if (state_->input == nullptr || state_->input == INVALID_HANDLE_VALUE) {
    state_->inFlight = true;
    application.Post([state = state_] { state->Deliver({}, true); });
    return;
  }
  auto reference = std::make_unique<std::shared_ptr<State>>(state_);
  state_->thread =
      windows::Handle(::CreateThread(nullptr, 0, State::RunReader, reference.get(), 0, nullptr));
  if (!state_->thread.Valid())
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot start the reader of standard input");
  static_cast<void>(reference.release());
}

InputWatch::~InputWatch() { Stop(); }

void InputWatch::Stop() noexcept { state_->Stop(); }

}  // namespace framework
