// SPDX-License-Identifier: GPL-2.0-or-later
// The serve mode's command reader on arbitrary input: the bytes are cut
// into lines in pieces of every size the input picks, each line is read as
// a command, and each error comes back as an event line, which must itself
// be JSON that names the error's status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>

#include "serve/command.h"
#include "serve/event.h"
#include "serve/line_splitter.h"

namespace {

void Read(const serve::Line& line) {
  if (line.tooLong) return;
  try {
    const auto command = serve::ParseCommand(line.text);
    if (command && std::holds_alternative<serve::PlayCommand>(*command)) {
      const auto& play = std::get<serve::PlayCommand>(*command);
      if (!nlohmann::json::accept(serve::event::Started(play.id))) std::abort();
      // What the reader lets through is what the player can play.
      if (play.repeat && (*play.repeat < 1 || *play.repeat > 100)) std::abort();
      if (play.gapMilliseconds && *play.gapMilliseconds > 60'000) std::abort();
      if (!nlohmann::json::accept(serve::event::Ended(play.id, 0, play.repeat.value_or(0))))
        std::abort();
    }
    // The ids the events of the other commands carry back.
    if (command && std::holds_alternative<serve::PositionCommand>(*command)) {
      const auto& position = std::get<serve::PositionCommand>(*command);
      if (!nlohmann::json::accept(serve::event::Position(position.id, std::nullopt)) ||
          !nlohmann::json::accept(serve::event::Position(position.id, 0)))
        std::abort();
    }
    if (command && std::holds_alternative<serve::ResumeCommand>(*command)) {
      const auto& resume = std::get<serve::ResumeCommand>(*command);
      if (resume.backMs < 0 || resume.backMs > serve::kMaxBackMs) std::abort();
      if (!nlohmann::json::accept(serve::event::Resumed(resume.id, 1))) std::abort();
    }
  } catch (const serve::CommandError& error) {
    const std::string event = serve::event::Error(error.Id(), 2, error.what());
    if (!nlohmann::json::accept(event)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte sets the size of the pieces the input arrives in, as a
  // pipe may deliver a line in any number of reads.
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::span<const char> bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  serve::LineSplitter splitter(4096);
  while (!bytes.empty()) {
    const std::size_t count = std::min(piece, bytes.size());
    splitter.Append(bytes.first(count), Read);
    bytes = bytes.subspan(count);
  }
  splitter.Finish(Read);
  return 0;
}
