// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace request {

/// The length of UTF-8 `text` in UTF-16 code units: a character outside the
/// Basic Multilingual Plane counts two. A byte that is not part of a valid
/// UTF-8 sequence counts one, as the replacement character it decodes to.
/// On Windows, where the text is WTF-8, a lone surrogate counts one too.
std::size_t Utf16Length(std::string_view text) noexcept;

/// UTF-8 `text` without its last `count` UTF-16 code units. When the cut
/// falls inside a character outside the BMP, the half that remains (a lone
/// surrogate, which UTF-8 cannot hold) becomes U+FFFD; on Windows it stays,
/// as WTF-8.
std::string DropLastUtf16Units(std::string_view text, std::size_t count);

}  // namespace request

namespace request {

/// `text` with every byte that is not part of a valid UTF-8 sequence
/// replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace request
