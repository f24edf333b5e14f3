// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/wtf8.h"

#include <cstdint>

namespace windows {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Picks 1 to 4 bytes by the range of `point`; a lone surrogate such as U+D800 takes the three-byte
// branch like any other value below 0x10000, which is what makes the output WTF-8.
void AppendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// Splits points from 0x10000 upward into a pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800 +
// 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void AppendUtf16(std::wstring& out, char32_t point) {
  if (point < 0x10000) {
    out += static_cast<wchar_t>(point);
  } else {
    point -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (point >> 10));
    out += static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
  }
}

/// The code point of the sequence at `offset` and its length; length 0 when
/// none begins there. Surrogates count as code points (WTF-8), overlong
/// forms and values past U+10FFFF do not.
struct Decoded {
  char32_t point;
  std::size_t length;
};

// Needs `offset` < text.size(), which the loop in WideOfWtf8 keeps.
Decoded DecodeAt(std::string_view text, std::size_t offset) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[offset]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t minimum = 0;
  char32_t point = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, point = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, point = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, point = lead & 0x07u;
  } else {
    return {0, 0};
  }
  // A sequence cut short by the end of `text` counts as no sequence.
  if (offset + length > text.size()) return {0, 0};
  for (std::size_t index = 1; index < length; ++index) {
    const auto continuation = static_cast<std::uint8_t>(text[offset + index]);
    if ((continuation & 0xC0) != 0x80) return {0, 0};
    point = point << 6 | (continuation & 0x3Fu);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogate values pass, so
  // separately encoded halves come back as two UTF-16 units.
  if (point < minimum || point > 0x10FFFF) return {0, 0};
  return {point, length};
}

}  // namespace

std::string Wtf8OfWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Going through std::uint16_t keeps each unit within 0..0xFFFF before the range tests.
    const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(text[index]));
    // The bound check leaves a high surrogate in the last position as a lone one.
    if (IsHighSurrogate(unit) && index + 1 < text.size()) {
      const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(text[index + 1]));
      if (IsLowSurrogate(next)) {
        // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++index;
        continue;
      }
    }
    // A unit that is not the first half of a pair is written as its own code point.
    AppendUtf8(out, unit);
  }
  return out;
}

std::wstring WideOfWtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const Decoded decoded = DecodeAt(text, offset);
    if (decoded.length == 0) {
      AppendUtf16(out, kReplacement);
      // Moving on by one byte retries the next byte as a lead, so each bad byte gives its own
      // U+FFFD.
      ++offset;
      continue;
    }
    AppendUtf16(out, decoded.point);
    offset += decoded.length;
  }
  return out;
}

}  // namespace windows
