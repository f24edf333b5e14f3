// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the request step with any argument list (the input split at NUL
// bytes) and checks it against a plain model of the request grammar: the
// fields must match, or the step must fail with exactly the conversion error
// the model predicts. The integer conversion is checked against its own
// model on every argument and on the whole input.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request/integer_conversion.h"
#include "request/playback_request.h"
#include "request/request_error.h"
#include "request/utf16_text.h"

namespace {

// Input beyond the twelfth argument is dropped, while ModelRequest reads only the first 10 of
// these.
constexpr std::size_t kMaxArguments = 12;

// Aborting makes libFuzzer keep the input as a crash; %.*s stops at a NUL, so the printed text may
// be cut short.
[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_request: %s for [%.*s]\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// --- the integer grammar, written as plainly as possible -----------------

bool IsDigitOf(char character, int base) {
  // Decimal digits count in both bases; letters a to f, in either case, count only in base 16.
  if (character >= '0' && character <= '9') return true;
  if (base != 16) return false;
  return (character >= 'a' && character <= 'f') || (character >= 'A' && character <= 'F');
}

// Expects a character IsDigitOf accepted; anything that is not a digit or lowercase letter is
// taken as uppercase.
int ValueOf(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  return character - 'A' + 10;
}

// Models TryStrToInt64: leading spaces, one optional sign, an optional hex prefix, then only
// digits. Any other byte, a trailing space included, gives nullopt.
std::optional<std::int64_t> ModelInteger(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  int base = 10;
  std::string_view rest = text.substr(at);
  // "0x" is tested before the one-character prefixes, so "0x1F" is hexadecimal; read as decimal,
  // its 'x' would make it fail.
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  } else if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    base = 16;
    rest.remove_prefix(1);
  }
  // A sign or prefix with no digits after it, such as "-" or "$", is refused.
  if (rest.empty()) return std::nullopt;
  for (char character : rest) {
    if (!IsDigitOf(character, base)) return std::nullopt;
  }
  if (base == 16) {
    while (rest.size() > 1 && rest[0] == '0') rest.remove_prefix(1);
    // Up to 16 hex digits are accepted and reinterpreted as signed, so "$FFFFFFFFFFFFFFFF" gives
    // -1.
    if (rest.size() > 16) return std::nullopt;
    std::uint64_t pattern = 0;
    for (char character : rest)
      pattern = pattern * 16 + static_cast<std::uint64_t>(ValueOf(character));
    // A minus sign negates in two's complement: "-$1" gives -1 and "-$FFFFFFFFFFFFFFFF" gives 1.
    if (negative) pattern = ~pattern + 1;
    return static_cast<std::int64_t>(pattern);
  }
  // A negative decimal may be one larger in magnitude, so "-9223372036854775808" is accepted and
  // "9223372036854775808" is not.
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  unsigned __int128 magnitude = 0;
  for (char character : rest) {
    magnitude = magnitude * 10 + static_cast<unsigned>(ValueOf(character));
    // Checking after each digit keeps the 128-bit magnitude below ten times the limit plus 9, so
    // any number of digits cannot overflow it.
    if (magnitude > limit) return std::nullopt;
  }
  const __int128 value =
      negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  return static_cast<std::int64_t>(value);
}

// The project's conversion and the model must agree on both the value and the failure.
void CheckInteger(std::string_view text) {
  if (request::TryStrToInt64(text) != ModelInteger(text)) {
    Fail("TryStrToInt64 differs from the model", text);
  }
}

// --- UTF-8 and UTF-16 counting ------------------------------------------

// The UTF-16 length of valid UTF-8; nullopt when it is not valid UTF-8.
std::optional<std::size_t> ModelUtf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Leads C0, C1, F5 and above, and stray continuation bytes, all reach the final else and make
    // the text invalid.
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else
      return std::nullopt;
    // A sequence cut off by the end of the text is invalid rather than read past the end.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(text[at + next]);
      if ((byte & 0xC0) != 0x80) return std::nullopt;
      code = code << 6 | (byte & 0x3Fu);
    }
    // Two-byte overlongs are already refused by their leads C0 and C1, so only three- and
    // four-byte forms need this value check.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return std::nullopt;
    // Code points above FFFF take a surrogate pair, so a four-byte sequence counts 2 units and a
    // three-byte one counts 1.
    units += code >= 0x10000 ? 2 : 1;
    at += length;
  }
  return units;
}

// Used where one UTF-16 unit must equal one byte.
bool IsAscii(std::string_view text) {
  for (char character : text) {
    if (static_cast<unsigned char>(character) >= 0x80) return false;
  }
  return true;
}

// The project's UTF-16 helpers are checked by their properties, then used
// by the request model.
std::size_t CheckedUtf16Length(std::string_view text) {
  // The replacement must yield valid UTF-8 whatever bytes come in.
  const std::string valid = request::ReplaceInvalidUtf8(text);
  const auto modelLength = ModelUtf16Length(valid);
  if (!modelLength) Fail("ReplaceInvalidUtf8 gave invalid UTF-8", text);
  // Valid input must come back unchanged.
  if (ModelUtf16Length(text) && valid != text) Fail("ReplaceInvalidUtf8 changed valid UTF-8", text);
  // Utf16Length sees the raw text but is held to the count of the replaced text, so invalid bytes
  // must count as their replacement does.
  const std::size_t length = request::Utf16Length(text);
  if (length != *modelLength) Fail("Utf16Length differs from the model", text);
  return length;
}

std::string CheckedDropLast(std::string_view text, std::size_t count) {
  const std::string shortened = request::DropLastUtf16Units(text, count);
  const std::size_t length = CheckedUtf16Length(text);
  // Dropping more units than there are gives an empty text: "abc" with count 4 expects length 0.
  const std::size_t expected = length > count ? length - count : 0;
  if (CheckedUtf16Length(shortened) != expected)
    Fail("DropLastUtf16Units has the wrong length", text);
  // A byte prefix is expected only for ASCII, where units and bytes coincide.
  if (IsAscii(text) && shortened != text.substr(0, expected))
    Fail("DropLastUtf16Units is not a prefix", text);
  return shortened;
}

// --- the request grammar --------------------------------------------------

struct ModelResult {
  request::PlaybackRequest fields;
  std::optional<std::string> errorText;  // the text the conversion error names
};

// Rounds half to even and saturates at the int64 bounds: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
std::int64_t ModelRound(double value) {
  // These bounds are 2 to the 63rd as a double; beyond them the cast to int64 would overflow.
  if (value >= 9.2233720368547758e18) return INT64_MAX;
  if (value <= -9.2233720368547758e18) return INT64_MIN;
  const double floor = std::floor(value);
  const double fraction = value - floor;
  double rounded = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
  return static_cast<std::int64_t>(rounded);
}

// No difference of two int64 values overflows 128 bits, so clamping afterwards is exact.
std::int64_t ClampedDifference(std::int64_t minuend, std::int64_t subtrahend) {
  const __int128 difference = static_cast<__int128>(minuend) - subtrahend;
  if (difference > INT64_MAX) return INT64_MAX;
  if (difference < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(difference);
}

// Every byte up to 32 is blank, control bytes included; the cast keeps bytes above 127 from
// reading as negative and so as blank.
bool IsBlank(char character) { return static_cast<unsigned char>(character) <= 32; }

ModelResult ModelRequest(const std::vector<std::string>& arguments) {
  std::string text;
  // Empty arguments are skipped, so they add no extra space to the join.
  for (std::size_t index = 0; index < arguments.size() && index < 10; ++index) {
    if (!arguments[index].empty()) text += arguments[index] + " ";
  }
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  // Trimming both ends also drops the space the join leaves after the last argument.
  text = text.substr(first, last - first);

  ModelResult result;
  // With no '=' the whole trimmed text is dateiname and start and dauer keep PlaybackRequest's
  // defaults.
  result.fields.dateiname = text;
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) return result;
  // Only the first '=' splits; "a=5#9" gives dateiname "a", start text "5" and end text "9".
  result.fields.dateiname = text.substr(0, equals);
  const std::string segment = text.substr(equals + 1);
  const std::size_t hash = segment.find('#');
  // A segment without '#' leaves start and dauer unset, whatever digits it holds.
  if (hash == std::string::npos) return result;
  const std::string startText = segment.substr(0, hash);
  const std::string endText = segment.substr(hash + 1);

  const auto start = ModelInteger(startText);
  // The error names the start text exactly as cut, untrimmed.
  if (!start) {
    result.errorText = startText;
    return result;
  }
  result.fields.start = *start;
  // The end text is measured in UTF-16 units; from 8 units on, its last 4 units are dropped before
  // it is converted.
  if (CheckedUtf16Length(endText) >= 8) {
    const std::string shortened = CheckedDropLast(endText, 4);
    const auto end = ModelInteger(shortened);
    if (!end) {
      // Here the error names the shortened text, not the end text as given.
      result.errorText = shortened;
      return result;
    }
    // For "a=20000#12345678": the end shortens to "1234", 20000 / 10000 rounds to 2, so dauer is
    // 1232.
    result.fields.dauer =
        ClampedDifference(*end, ModelRound(static_cast<double>(*start) / 10000.0));
  } else {
    // A short end text that does not convert is no error: it falls back to 100'000'000, giving
    // dauer 2000.
    const std::int64_t units = ModelInteger(endText).value_or(100'000'000);
    // End text "75000" gives 1.5, which rounds half to even to 2.
    result.fields.dauer = ModelRound(static_cast<double>(units) / 50000.0);
  }
  return result;
}

void CheckRequest(const std::vector<std::string>& arguments, std::string_view input) {
  const ModelResult model = ModelRequest(arguments);
  request::PlaybackRequest actual;
  actual.start = 17;  // the step must set every field itself
  actual.dauer = 17;
  std::optional<std::string> message;
  try {
    request::ReadPlaybackRequest(arguments, actual);
  } catch (const request::EConvertError& error) {
    message = error.what();
  }
  // Any other exception escapes and is reported by libFuzzer.
  if (model.errorText) {
    // Comparing optionals also fails when the model expects an error but the step threw none.
    const std::string expected = "'" + *model.errorText + "' ist kein gültiger Integerwert";
    if (message != expected) Fail("the conversion error differs from the model", input);
  } else if (message) {
    Fail("a conversion error the model does not expect", input);
  }
  // Fields are compared after an error too, so the step must have set the same fields the model
  // set before failing.
  if (actual.dateiname != model.fields.dateiname) Fail("dateiname differs from the model", input);
  if (actual.start != model.fields.start) Fail("start differs from the model", input);
  if (actual.dauer != model.fields.dauer) Fail("dauer differs from the model", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  std::size_t begin = 0;
  // The final piece becomes an argument even when empty, so empty input gives one empty argument
  // and "a" plus a NUL gives two.
  while (arguments.size() < kMaxArguments) {
    const std::size_t end = input.find('\0', begin);
    arguments.emplace_back(input.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  // The whole input, NULs included, is converted as well, which puts bytes to the integer reader
  // that no argument holds.
  CheckInteger(input);
  for (const std::string& argument : arguments) CheckInteger(argument);
  CheckRequest(arguments, input);
  return 0;
}
