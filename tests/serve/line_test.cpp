// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/event.h"
#include "serve/line_splitter.h"

namespace serve {
namespace {

// Collects every line a splitter reports, in order, and records a too-long line as a marker
// instead of its text.
struct Collected {
  std::vector<std::string> lines;
  LineSplitter::LineHandler Handler() {
    // The handler captures this object by pointer, so a Collected must outlive every splitter call
    // that was given its handler.
    return [this](const Line& line) {
      lines.push_back(line.tooLong ? "<too long>" : std::string(line.text));
    };
  }
};

void Feed(LineSplitter& splitter, std::string_view bytes, Collected& collected) {
  splitter.Append(std::span(bytes.data(), bytes.size()), collected.Handler());
}

TEST(LineSplitter, CutsLinesAcrossPiecesAndKeepsAnUnfinishedLastOne) {
  LineSplitter splitter(16);
  Collected collected;
  // "tw" is held until the next piece completes it as "two". The empty line between two newlines
  // is reported as "". "three" has no newline yet, so nothing reports it before Finish.
  Feed(splitter, "one\ntw", collected);
  Feed(splitter, "o\n\nthree", collected);
  EXPECT_EQ(collected.lines, (std::vector<std::string>{"one", "two", ""}));
  splitter.Finish(collected.Handler());
  EXPECT_EQ(collected.lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(LineSplitter, AnInputEndingInANewlineHasNoLineAfterIt) {
  LineSplitter splitter(16);
  Collected collected;
  Feed(splitter, "one\n", collected);
  splitter.Finish(collected.Handler());
  EXPECT_EQ(collected.lines, (std::vector<std::string>{"one"}));
}

TEST(LineSplitter, ALineOverTheLimitIsReportedWithoutBeingHeldAndTheNextIsRead) {
  // With a limit of 4, "abcd" fits exactly. The next line grows to 3 + 32 × 65,536 bytes and is
  // expected as a single too-long report. "ok" after its newline is then read normally.
  LineSplitter splitter(4);
  Collected collected;
  Feed(splitter, "abcd\nabc", collected);
  // Megabytes in pieces, as a pipe delivers them.
  const std::string piece(1 << 16, 'x');
  for (int i = 0; i < 32; ++i) Feed(splitter, piece, collected);
  Feed(splitter, "\nok\n", collected);
  EXPECT_EQ(collected.lines, (std::vector<std::string>{"abcd", "<too long>", "ok"}));
}

TEST(Event, LinesAreOneJsonObjectEachWithTheIdAsSent) {
  EXPECT_EQ(event::Ready(), "{\"event\":\"ready\"}\n");
  // The id is inserted as raw JSON text, unquoted, so "7" becomes the number 7 and the object
  // below is embedded as is.
  EXPECT_EQ(event::Started("7"), "{\"event\":\"started\",\"id\":7}\n");
  EXPECT_EQ(event::Ended(R"({"card":[1,"x"]})", 44100),
            "{\"event\":\"ended\",\"id\":{\"card\":[1,\"x\"]},\"frames\":44100}\n");
  // An empty id leaves the "id" key out entirely, as this case and the second Error case both
  // expect.
  EXPECT_EQ(event::Stopped("", 0), "{\"event\":\"stopped\",\"frames\":0}\n");
  EXPECT_EQ(event::Error("\"a\"", 1, "'caf\xe9.mp3' does not exist"),
            "{\"event\":\"error\",\"id\":\"a\",\"status\":1,"
            "\"message\":\"'caf\xef\xbf\xbd.mp3' does not exist\"}\n");
  // The quote and the newline in the message come out escaped inside the JSON string.
  EXPECT_EQ(event::Error("", 2, "quote \" and\nnewline"),
            "{\"event\":\"error\",\"status\":2,\"message\":\"quote \\\" and\\nnewline\"}\n");
}

}  // namespace
}  // namespace serve
