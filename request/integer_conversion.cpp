// SPDX-License-Identifier: GPL-2.0-or-later
#include "request/integer_conversion.h"

#include <limits>
#include <string>

#include "request/request_error.h"

namespace request {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{std::numeric_limits<std::int64_t>::max()};
constexpr int kMaxHexDigits = 16;

std::optional<unsigned> DigitValue(char character, unsigned base) noexcept {
  unsigned value = 0;
  if (character >= '0' && character <= '9') {
    value = static_cast<unsigned>(character - '0');
  } else if (character >= 'a' && character <= 'f') {
    value = static_cast<unsigned>(character - 'a') + 10;
  } else if (character >= 'A' && character <= 'F') {
    value = static_cast<unsigned>(character - 'A') + 10;
  } else {
    return std::nullopt;
  }
  if (value >= base) return std::nullopt;
  return value;
}

// Consumes a hexadecimal prefix, if there is one.
bool SkipHexPrefix(std::string_view& text) noexcept {
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    text.remove_prefix(1);
    return true;
  }
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    return true;
  }
  return false;
}

// Hexadecimal digits are a bit pattern: only their count is limited, and
// leading zeros do not count.
std::optional<std::uint64_t> ReadHexDigits(std::string_view digits) noexcept {
  std::uint64_t value = 0;
  int significant = 0;
  for (char character : digits) {
    auto digit = DigitValue(character, 16);
    if (!digit) return std::nullopt;
    if (significant > 0 || *digit != 0) ++significant;
    if (significant > kMaxHexDigits) return std::nullopt;
    value = value << 4 | *digit;
  }
  return value;
}

// Decimal digits are a magnitude: it must fit the signed range, whose
// negative end is one larger than its positive end.
std::optional<std::uint64_t> ReadDecimalDigits(std::string_view digits, bool negative) noexcept {
  const std::uint64_t limit = negative ? kMaxMagnitude + 1 : kMaxMagnitude;
  std::uint64_t value = 0;
  for (char character : digits) {
    auto digit = DigitValue(character, 10);
    if (!digit) return std::nullopt;
    if (value > (limit - *digit) / 10) return std::nullopt;
    value = value * 10 + *digit;
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> TryStrToInt64(std::string_view text) noexcept {
  while (text.starts_with(' ')) text.remove_prefix(1);
  bool negative = false;
  if (text.starts_with('-') || text.starts_with('+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const bool hexadecimal = SkipHexPrefix(text);
  if (text.empty()) return std::nullopt;
  auto magnitude = hexadecimal ? ReadHexDigits(text) : ReadDecimalDigits(text, negative);
  if (!magnitude) return std::nullopt;
  // Unsigned negation wraps, which is what a two's-complement pattern needs
  // and what gives the most negative decimal value exactly.
  const std::uint64_t pattern = negative ? 0 - *magnitude : *magnitude;
  return static_cast<std::int64_t>(pattern);
}

std::int64_t StrToInt64(std::string_view text) {
  if (auto value = TryStrToInt64(text)) return *value;
  throw EConvertError(std::string(text));
}

EConvertError::EConvertError(const std::string& text)
    : RequestError("'" + text + "' ist kein gültiger Integerwert") {}

}  // namespace request
