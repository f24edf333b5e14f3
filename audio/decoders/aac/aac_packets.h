// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

namespace audio {

/// A packet of an AAC stream: one raw data block (an MP4 sample, or an ADTS
/// frame without its header).
struct AacPacket {
  std::uint64_t index = 0;     ///< Its number, from 0.
  std::uint64_t offset = 0;    ///< Its first byte in the file.
  std::uint32_t bytes = 0;     ///< Its size.
  std::uint64_t time = 0;      ///< When it plays, in the stream's ticks.
  std::uint32_t duration = 0;  ///< How long, in ticks.
};

/// Where the packets of an AAC stream lie and when they play, read through
/// a cursor.
class AacPacketTable {
 public:
  virtual ~AacPacketTable() = default;
  /// The sum of every packet's duration, in ticks.
  virtual std::uint64_t Duration() const = 0;
  /// The packet that plays at tick `time`: the packet count past the last.
  virtual std::uint64_t PacketAt(std::uint64_t time) = 0;
  /// Makes packet `index` the next one Next returns.
  virtual void MoveTo(std::uint64_t index) = 0;
  /// The next packet, or nothing after the last.
  virtual std::optional<AacPacket> Next() = 0;
};

}  // namespace audio
