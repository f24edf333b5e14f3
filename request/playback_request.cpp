// SPDX-License-Identifier: GPL-2.0-or-later
#include "request/playback_request.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

#include "request/integer_conversion.h"
#include "request/request_error.h"
#include "request/round.h"
#include "request/ticks.h"
#include "request/utf16_text.h"

namespace request {
namespace {

constexpr std::size_t kLongEndLength = 8;
constexpr std::size_t kTickDigitsBelowMillisecond = 4;
constexpr double kTicksPerMillisecond =
    std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
constexpr double kShortEndUnitsPerMillisecond = 50'000.0;
// A short-form end that is not a number stands for two seconds.
constexpr std::int64_t kDefaultShortEnd = 100'000'000;

bool IsBlank(char character) noexcept { return static_cast<unsigned char>(character) <= ' '; }

std::string_view Trimmed(std::string_view text) noexcept {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::int64_t SaturatingSubtract(std::int64_t minuend, std::int64_t subtrahend) noexcept {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(minuend, subtrahend, &difference)) {
    return difference;
  }
  return subtrahend < 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
}

// An end position in ticks: its last four digits are below a millisecond
// and are dropped unread; the start is taken off to give the length.
std::int64_t LongFormDauer(std::string_view endText, std::int64_t start) {
  const std::int64_t endMilliseconds =
      StrToInt64(DropLastUtf16Units(endText, kTickDigitsBelowMillisecond));
  return SaturatingSubtract(endMilliseconds,
                            Round(static_cast<double>(start) / kTicksPerMillisecond));
}

std::int64_t ShortFormDauer(std::string_view endText) noexcept {
  const std::int64_t units = TryStrToInt64(endText).value_or(kDefaultShortEnd);
  return Round(static_cast<double>(units) / kShortEndUnitsPerMillisecond);
}

}  // namespace

// Callers that do not quote a path with blanks have it split into several
// arguments; joining them with single blanks restores it.
std::string RequestText(std::span<const std::string> arguments) {
  std::string text;
  for (const std::string& argument :
       arguments.first(std::min(arguments.size(), kMaxRequestArguments))) {
    if (argument.empty()) continue;
    text += argument;
    text += ' ';
  }
  return std::string(Trimmed(text));
}

void ReadPlaybackRequest(std::span<const std::string> arguments, PlaybackRequest& request) {
  const std::string text = RequestText(arguments);
  const std::string_view trimmed = text;
  request.dateiname = trimmed;
  request.start = 0;
  request.dauer = 0;
  request.endForm = EndForm::kNone;

  const std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return;
  // The path keeps blanks next to the "=": it is not trimmed again.
  request.dateiname = trimmed.substr(0, equals);
  const std::string_view segment = trimmed.substr(equals + 1);

  const std::size_t hash = segment.find('#');
  if (hash == std::string_view::npos) return;
  const std::string_view startText = segment.substr(0, hash);
  const std::string_view endText = segment.substr(hash + 1);

  request.start = StrToInt64(startText);
  if (Utf16Length(endText) >= kLongEndLength) {
    request.dauer = LongFormDauer(endText, request.start);
    request.endForm = EndForm::kPosition;
  } else {
    request.dauer = ShortFormDauer(endText);
    request.endForm = EndForm::kLength;
  }
}

void CheckPlayable(const PlaybackRequest& request) {
  if (request.dateiname.empty()) throw RequestError("no audio file given");
  if (request.start < 0) throw RequestError("the start is negative");
  if (request.dauer < 0) {
    throw RequestError(request.endForm == EndForm::kPosition ? "the segment ends before it starts"
                                                             : "the play time is negative");
  }
}

}  // namespace request
