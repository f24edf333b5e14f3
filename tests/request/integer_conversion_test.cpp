// SPDX-License-Identifier: GPL-2.0-or-later
#include "request/integer_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "request/request_error.h"

namespace request {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// value is empty wherever TryStrToInt64 must refuse the text.
struct ConversionCase {
  std::string_view text;
  std::optional<std::int64_t> value;  // nothing: not an integer
};

// Leading spaces and one sign are accepted; tabs and trailing characters are not. Hexadecimal
// takes a $, x, X, 0x or 0X prefix. Sixteen hex digits wrap to two's complement, so
// $FFFFFFFFFFFFFFFF is -1, and leading zeros do not count against that width. A seventeenth
// significant hex digit is refused, and so is any decimal value outside int64.
constexpr ConversionCase kConversionCases[] = {
    {"0", 0},
    {"42", 42},
    {"-42", -42},
    {"+42", 42},
    {"   7", 7},
    {"007", 7},
    {"9223372036854775807", kMax},
    {"-9223372036854775808", kMin},
    {"9223372036854775808", std::nullopt},
    {"-9223372036854775809", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"$10", 16},
    {"x10", 16},
    {"X1f", 31},
    {"0x10", 16},
    {"0XaB", 171},
    {"-$10", -16},
    {"+0x10", 16},
    {"$FFFFFFFFFFFFFFFF", -1},
    {"$7FFFFFFFFFFFFFFF", kMax},
    {"$8000000000000000", kMin},
    {"$00000000000000000001", 1},
    {"$10000000000000000", std::nullopt},
    {"-$8000000000000000", kMin},
    {"", std::nullopt},
    {" ", std::nullopt},
    {"-", std::nullopt},
    {"+", std::nullopt},
    {"$", std::nullopt},
    {"0x", std::nullopt},
    {"12 ", std::nullopt},
    {"\t12", std::nullopt},
    {"1a", std::nullopt},
    {"--1", std::nullopt},
    {"- 1", std::nullopt},
    {"$G", std::nullopt},
    {"1.5", std::nullopt},
    {"1e3", std::nullopt},
    {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
};

TEST(IntegerConversion, ReadsDecimalAndHexadecimalOrRefuses) {
  for (const ConversionCase& testCase : kConversionCases) {
    EXPECT_EQ(TryStrToInt64(testCase.text), testCase.value) << "text: '" << testCase.text << "'";
  }
}

// StrToInt64 throws EConvertError, and its message quotes the text unchanged, trailing space
// included.
TEST(IntegerConversion, StrictConversionNamesTheTextInItsError) {
  EXPECT_EQ(StrToInt64(" -$1F"), -31);
  try {
    StrToInt64("12 ");
    FAIL() << "no conversion error";
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "'12 ' ist kein gültiger Integerwert");
  }
}

}  // namespace
}  // namespace request
