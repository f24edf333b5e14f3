// SPDX-License-Identifier: GPL-2.0-or-later
#include "request/utf16_text.h"

#include <cstdint>
#include <vector>

namespace request {
namespace {

// On Windows the text is the WTF-8 of the UTF-16 command line (see
// windows/wtf8.h): a lone surrogate there is one code unit like any other,
// in three bytes.
#ifdef _WIN32
constexpr bool kSurrogatesAreUnits = true;
#else
constexpr bool kSurrogatesAreUnits = false;
#endif

/// One character of UTF-8 text: where it begins, its size in bytes and in
/// UTF-16 code units.
struct Character {
  std::size_t offset;
  std::size_t bytes;
  std::size_t units;
};

std::uint8_t Byte(std::string_view text, std::size_t index) noexcept {
  return static_cast<std::uint8_t>(text[index]);
}

// The size of the valid UTF-8 sequence at `offset`, or 0 when there is none
// (overlong forms, surrogates unless `surrogates` and values past U+10FFFF
// are not valid).
std::size_t SequenceLength(std::string_view text, std::size_t offset,
                           bool surrogates = kSurrogatesAreUnits) noexcept {
  const std::uint8_t lead = Byte(text, offset);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t value = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, value = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, value = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, value = lead & 0x07u;
  } else {
    return 0;
  }
  if (offset + length > text.size()) return 0;
  for (std::size_t index = 1; index < length; ++index) {
    const std::uint8_t continuation = Byte(text, offset + index);
    if ((continuation & 0xC0) != 0x80) return 0;
    value = value << 6 | (continuation & 0x3Fu);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value < minimum || value > 0x10FFFF || (surrogate && !surrogates)) return 0;
  return length;
}

// A byte that begins no valid sequence stands for one character alone.
Character CharacterAt(std::string_view text, std::size_t offset) noexcept {
  const std::size_t length = SequenceLength(text, offset);
  if (length == 0) return {offset, 1, 1};
  return {offset, length, length == 4 ? 2u : 1u};
}

std::vector<Character> Characters(std::string_view text) {
  std::vector<Character> characters;
  for (std::size_t offset = 0; offset < text.size(); offset += characters.back().bytes) {
    characters.push_back(CharacterAt(text, offset));
  }
  return characters;
}

// What is left of the four-byte character `character` when its second UTF-16
// code unit is cut off: its high surrogate where the text may hold one,
// else U+FFFD.
std::string HalfLeft(std::string_view character) {
  if (!kSurrogatesAreUnits) return "\xEF\xBF\xBD";
  const std::uint32_t value = (Byte(character, 0) & 0x07u) << 18 |
                              (Byte(character, 1) & 0x3Fu) << 12 |
                              (Byte(character, 2) & 0x3Fu) << 6 | (Byte(character, 3) & 0x3Fu);
  const std::uint32_t high = 0xD800 + ((value - 0x10000) >> 10);
  return {static_cast<char>(0xE0 | (high >> 12)), static_cast<char>(0x80 | ((high >> 6) & 0x3F)),
          static_cast<char>(0x80 | (high & 0x3F))};
}

}  // namespace

std::size_t Utf16Length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Character character = CharacterAt(text, offset);
    units += character.units;
    offset += character.bytes;
  }
  return units;
}

std::string DropLastUtf16Units(std::string_view text, std::size_t count) {
  const std::vector<Character> characters = Characters(text);
  std::size_t kept = characters.size();
  std::size_t dropped = 0;
  while (kept > 0 && dropped < count) {
    dropped += characters[kept - 1].units;
    --kept;
  }
  std::string result(
      text.substr(0, kept == characters.size() ? text.size() : characters[kept].offset));
  if (dropped > count) result += HalfLeft(text.substr(characters[kept].offset, 4));
  return result;
}

}  // namespace request

namespace request {

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const Character& character : Characters(text)) {
    // A lone surrogate is no UTF-8 either, wherever the text may hold one.
    const bool valid = SequenceLength(text, character.offset, false) == character.bytes;
    if (!valid) {
      result += "\xEF\xBF\xBD";
    } else {
      result += text.substr(character.offset, character.bytes);
    }
  }
  return result;
}

}  // namespace request
