// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace windows {

/// UTF-16 `text` as WTF-8: UTF-8, except that a surrogate without its other
/// half becomes the three bytes UTF-8 would give its code point. Lossless:
/// WideOfWtf8 gives `text` back, unpaired surrogates included.
std::string Wtf8OfWide(std::wstring_view text);

/// WTF-8 (and so UTF-8) `text` as UTF-16. A byte that begins no valid
/// sequence becomes U+FFFD.
std::wstring WideOfWtf8(std::string_view text);

}  // namespace windows
