// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace request {

/// Reads `text` as a signed 64-bit integer: leading spaces (code 32 only),
/// an optional sign, then decimal digits, or hexadecimal digits after "$",
/// "x", "X", "0x" or "0X". Nothing may follow the digits. A decimal value
/// must lie in the signed 64-bit range; a hexadecimal one may have up to 16
/// significant digits, taken as a two's-complement pattern.
/// Returns nothing when the text is not such an integer.
std::optional<std::int64_t> TryStrToInt64(std::string_view text) noexcept;

/// As TryStrToInt64, but throws EConvertError naming `text` when it fails.
std::int64_t StrToInt64(std::string_view text);

}  // namespace request
