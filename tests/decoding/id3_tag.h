// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace decoding_test {

/// An ID3v2.3 tag as tagging tools write it for a lesson file: a title, a
/// front cover of `picture_bytes` bytes (a JPEG's first bytes, then noise,
/// frame syncs included) and a little padding.
inline std::string Id3v2TagWithPicture(std::size_t picture_bytes, std::uint32_t seed = 1) {
  const auto frame = [](const std::string& id, const std::string& body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string bytes = id;
    for (const int shift : {24, 16, 8, 0})
      bytes.push_back(static_cast<char>((size >> shift) & 0xFFu));
    return bytes + std::string(2, '\0') + body;
  };
  std::mt19937 generator(seed);
  std::string picture("\xFF\xD8\xFF\xE0", 4);
  while (picture.size() < picture_bytes) picture.push_back(static_cast<char>(generator() & 0xFFu));
  picture.resize(picture_bytes);
  const std::string frames = frame("TIT2", std::string("\0Lesson 3", 9)) +
                             frame("APIC", std::string("\0image/jpeg\0\x03\0", 14) + picture) +
                             std::string(1024, '\0');
  const auto size = static_cast<std::uint32_t>(frames.size());
  std::string tag("ID3\x03\x00\x00", 6);
  for (const int shift : {21, 14, 7, 0}) tag.push_back(static_cast<char>((size >> shift) & 0x7Fu));
  return tag + frames;
}

}  // namespace decoding_test
