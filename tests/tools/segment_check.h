// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <string>

namespace segment_check {

/// What to look for: frames [startFrame, startFrame + frames) of `file`, in
/// the recording `recording` (a stereo WAV file; one not at 44,100 Hz is
/// resampled to it first, see Finding::resampled). A file of 16-bit PCM at
/// 44,100 Hz (WAV, AIFF, FLAC, mono or stereo) is looked for as it stores
/// its samples, bit for bit; any other as audio::Source decodes it.
struct Expectation {
  std::string file;
  std::uint64_t startFrame = 0;
  std::uint64_t frames = 0;
  std::string recording;
  /// Largest difference of one recorded 16-bit sample from the decode that
  /// still counts as equal; 0 for a file looked for as it stores its
  /// samples.
  int sampleTolerance = 2;
};

/// Where the segment was found. Frames of the file are counted from its
/// start; frames of the recording from the recording's start.
struct Finding {
  /// Whether the recording holds any sound at all, and whether that sound
  /// was found in the file.
  bool found = false;
  /// Whether the reference was the file's stored 16-bit samples (compared
  /// bit for bit) rather than its decode.
  bool storedSamples = false;
  std::int64_t firstSoundFrameInRecording = -1;
  std::int64_t lastSoundFrameInRecording = -1;
  /// The frame of the file the first recorded sound equals.
  std::int64_t firstHeardFileFrame = -1;
  std::uint64_t heardFrames = 0;
  /// Heard minus expected: the first sound frame against the segment's
  /// first frame that is not silent, and the count of frames from the first
  /// to the last sound against the segment's (the length's also when the
  /// sound is not found in the file).
  std::int64_t startErrorFrames = 0;
  std::int64_t lengthErrorFrames = 0;
  /// Recorded frames between the first and the last sound that differ from
  /// the decode (a gap, a click, a fade).
  std::uint64_t mismatchedFrames = 0;
  /// The first of them, in the recording, or -1.
  std::int64_t firstMismatchFrameInRecording = -1;
  int maximumSampleDifference = 0;
  /// Whether the recording was made at another rate and resampled to
  /// 44,100 Hz (libsoxr) before the search. Its samples cannot equal the
  /// file's: the segment is located by correlation, its edges are the first
  /// and last frames above a quarter of the segment's peak, and
  /// `mismatchedFrames` counts the frames of 10-ms blocks between them that
  /// do not correlate with the file (not heard, or heard out of place).
  bool resampled = false;
  /// The lowest correlation of the probe and of those blocks, from 0 to 1.
  double lowestCorrelation = 1;
};

/// Decodes the file from its start (only a window around the segment is
/// kept) and searches the recording for it. Throws std::runtime_error when
/// a file cannot be read.
Finding Check(const Expectation& expectation);

/// `finding` as one line of JSON.
std::string ToJson(const Finding& finding);

/// Whether both errors are within `toleranceFrames` and nothing mismatched.
bool Exact(const Finding& finding, std::int64_t toleranceFrames);

}  // namespace segment_check
