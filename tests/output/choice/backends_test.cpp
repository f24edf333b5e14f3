// SPDX-License-Identifier: GPL-2.0-or-later
// The table of backends: the words --device reads are the table's, each
// finds its own entry, and the guard each table asserts rejects a table
// that ParseDeviceChoice could not read.
#include "audio/output/backends.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/output/device_choice.h"

namespace {

using audio::output::Backend;
using audio::output::Backends;
using audio::output::DeviceChoiceText;
using audio::output::ParseDeviceChoice;

// Only the word is set; the rest of the entry is empty, null or false, which is all the guard's
// checks on words need.
constexpr Backend Named(std::string_view word) { return {word, "", nullptr, nullptr, false, ""}; }

// The rejected tables are those ParseDeviceChoice could not read back: a repeated word, an empty
// word, a word holding the ':' that separates the device name, and a table with no entries.
TEST(BackendTableTest, GuardRejectsWordsParsingCannotTellApart) {
  static constexpr Backend kGood[] = {Named("one"), Named("two")};
  static constexpr Backend kTwice[] = {Named("one"), Named("two"), Named("one")};
  static constexpr Backend kEmptyWord[] = {Named("one"), Named("")};
  static constexpr Backend kColon[] = {Named("one:two")};
  EXPECT_TRUE(audio::output::IsBackendTable(kGood));
  EXPECT_FALSE(audio::output::IsBackendTable(kTwice));
  EXPECT_FALSE(audio::output::IsBackendTable(kEmptyWord));
  EXPECT_FALSE(audio::output::IsBackendTable(kColon));
  EXPECT_FALSE(audio::output::IsBackendTable({}));
}

TEST(BackendTableTest, EveryWordChoosesItsOwnEntryAndReadsBack) {
  for (const Backend& backend : Backends()) {
    const std::string word(backend.word);
    // The third value has a colon of its own, so only the first colon after the word may split it:
    // "w:hw:0,0" must give the name "hw:0,0".
    for (const std::string& value : {word, word + ":device", word + ":hw:0,0"}) {
      SCOPED_TRACE(value);
      const audio::output::DeviceChoice choice = ParseDeviceChoice(value);
      EXPECT_EQ(choice.backend, &backend);
      EXPECT_EQ(choice.name, value.size() > word.size() ? value.substr(word.size() + 1) : "");
      EXPECT_EQ(DeviceChoiceText(choice), value);
    }
  }
  // A value-initialized DeviceChoice reads back as "automatic".
  EXPECT_EQ(DeviceChoiceText({}), "automatic");
}

TEST(BackendTableTest, UnknownBackendLineNamesEveryWordInOrder) {
  try {
    ParseDeviceChoice("jack:device");
    FAIL() << "no exception";
  } catch (const audio::output::DeviceChoiceError& error) {
    const std::string message = error.what();
    const std::string start = "unknown audio backend 'jack': ";
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    ASSERT_EQ(message.rfind(start, 0), 0U) << message;
    std::size_t position = start.size();
    for (const Backend& backend : Backends()) {
      // Each search starts past the last word found, so the words must appear in table order;
      // ending exactly at the message's size means nothing follows the last word.
      position = message.find(backend.word, position);
      ASSERT_NE(position, std::string::npos) << backend.word << " missing from: " << message;
      position += backend.word.size();
    }
    EXPECT_EQ(position, message.size()) << message;
  }
}

}  // namespace
