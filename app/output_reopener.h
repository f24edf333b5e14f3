// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <memory>

#include "audio/output/output.h"
#include "framework/application.h"

namespace app {

/// Opens an output again after one was lost, on a thread of its own, so
/// that a server slow to answer never holds up the loop: tries at once,
/// then after 100 ms, the wait doubling up to 1 s between tries (and at
/// least 100 times the CPU time the last try took, up to 5 s), until
/// `open` returns an output (an exception is a failed try). The output
/// goes to `opened`, called as a message posted to `application`'s loop.
/// Destroying the reopener ends the tries: a try under way finishes on its
/// own thread, which closes what it opened, and `opened` is not called
/// after the destructor has returned.
class OutputReopener {
 public:
  using Opener = std::function<std::unique_ptr<audio::output::Output>()>;
  using Receiver = std::function<void(std::shared_ptr<audio::output::Output>)>;

  OutputReopener(framework::Application& application, Opener open, Receiver opened);
  ~OutputReopener();
  OutputReopener(const OutputReopener&) = delete;
  OutputReopener& operator=(const OutputReopener&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace app
