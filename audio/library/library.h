// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/decoder/decoder.h"
#include "audio/effects/effects.h"
#include "audio/effects/waiting_threads.h"
#include "audio/library/repetition.h"
#include "audio/output/output.h"
#include "audio/signal/source.h"
#include "playback/audio_library.h"
#include "request/ticks.h"

namespace audio {

/// Opens the output that Init opens; throws when it cannot.
using OutputOpener = std::function<std::shared_ptr<output::Output>()>;

/// Opens the decoder of a file (a path's bytes), as OpenDecoder does.
using DecoderOpener = std::function<std::unique_ptr<Decoder>(const std::string& path)>;

/// The audio library: files decoded by audio::Source, played on an output
/// (see audio/output/) in the output format of playback::AudioLibrary
/// (44,100 Hz, stereo, S16_LE, 4 bytes a frame). One channel (a playback of a
/// sample) plays at a time,
/// as a SegmentQueue of one segment.
class Library final : public playback::AudioLibrary {
 public:
  /// `openOutput` opens the output in Init; every channel plays through
  /// `effects`, `repetition.count` times on the one open output, with its
  /// gap of silence between (see RepeatedSegments), and ends once the last
  /// repetition has been heard; files are opened by `openDecoder`
  /// (OpenDecoder when empty).
  explicit Library(OutputOpener openOutput, const Effects& effects = {},
                   DecoderOpener openDecoder = {}, const Repetition& repetition = {});
  /// Frees the library.
  ~Library() override;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  /// Accepts only kDefaultDevice, 44,100 Hz and flags 0. Throws what the
  /// opener throws ("cannot open audio device 'pulse': <reason>"). With
  /// effects that measure the level (Effects::Measured) the device opens on
  /// a thread of its own instead, while the file is opened and the segment
  /// measured: from SampleLoad on (once the file's decoder has loaded its
  /// library, if it loads one), or from ChannelPlay on; the measurement's
  /// threads start here, before it. ChannelPlay throws its failure once the
  /// measurement is done.
  void Init(int device, std::uint32_t frequency, std::uint32_t flags) override;
  /// The failure of the device's opening by Init, once it is known (it
  /// waits for an opening under way); null when it opened or Init has not
  /// been called. Of several failures the device's is the one to report: it
  /// is the first, as it would be were the device opened before anything.
  std::exception_ptr DeviceFailure();
  playback::SampleHandle SampleLoad(bool fromMemory, const std::string& file, std::uint64_t offset,
                                    std::uint64_t length, std::uint32_t max,
                                    std::uint32_t flags) override;
  /// Throws when all `max` channels of the sample are in use, unless it was
  /// loaded with kSampleOverrideLongest: then the one playing longest ends.
  playback::ChannelHandle SampleGetChannel(playback::SampleHandle sample, bool onlyNew) override;
  std::uint64_t ChannelTicksToBytes(std::uint32_t handle, request::Ticks time) override;
  void ChannelSetPosition(playback::ChannelHandle channel, std::uint64_t position,
                          std::uint32_t mode) override;
  void ChannelSetEnd(playback::ChannelHandle channel, std::uint64_t position) override;
  void ChannelOnEnd(playback::ChannelHandle channel, std::function<void()> handler) override;
  std::uint64_t ChannelGetLength(std::uint32_t handle, std::uint32_t mode) override;
  std::chrono::milliseconds ChannelBytesToMilliseconds(std::uint32_t handle,
                                                       std::uint64_t position) override;
  /// Throws when the device is not open or another channel is playing. The
  /// output names the sample's file as what it plays.
  void ChannelPlay(playback::ChannelHandle channel, bool restart) override;
  void ChannelStop(playback::ChannelHandle channel) override;
  /// Also when nothing is open; the library may be opened again after it.
  void Free() override;
  void Interrupt() noexcept override;

 private:
  class Playback;
  struct Sample {
    std::string file;
    std::uint32_t max = 0;
    std::uint32_t flags = 0;
    /// The source opened by SampleLoad, until the first channel takes it.
    std::unique_ptr<Source> spare;
    /// The channel that took it, asked for the length from then on.
    playback::ChannelHandle firstChannel = 0;
  };

  playback::SampleHandle NewHandle();
  Sample& FindSample(playback::SampleHandle sample);
  std::shared_ptr<Playback> FindChannel(playback::ChannelHandle channel);
  std::uint64_t SampleLength(Sample& sample);
  playback::ChannelHandle OldestChannelOf(playback::SampleHandle sample);
  std::size_t ChannelsInUse(playback::SampleHandle sample);
  const Sample* SampleOf(playback::ChannelHandle channel);
  void NameMedia(output::Output& device, const Sample* sample);
  std::shared_ptr<output::Output> Device();
  void StartOpening();
  void StartOpeningLocked();
  bool OpeningWaits();
  std::unique_ptr<Source> OpenSource(const std::string& file) const;

  OutputOpener openOutput_;
  DecoderOpener openDecoder_;
  Effects effects_;
  Repetition repetition_;
  /// The device Init opens: being opened, opened, or its failure.
  std::shared_future<std::shared_ptr<output::Output>> device_;
  /// The thread that opens it for a measured level, once it may start
  /// (StartOpening).
  std::thread opening_;
  /// Whether the opening is to start (false: the library is freed first).
  std::promise<bool> openingMayStart_;
  bool openingStarted_ = false;
  /// The threads a measurement of the level runs its parts on, started by
  /// Init.
  std::unique_ptr<WaitingThreads> measurementThreads_;
  std::atomic<bool> interrupted_{false};

  /// Guards everything below against Interrupt from another thread.
  std::mutex mutex_;
  std::uint32_t lastHandle_ = 0;
  std::map<playback::SampleHandle, Sample> samples_;
  struct ChannelEntry {
    playback::SampleHandle sample = 0;
    std::shared_ptr<Playback> channel;
  };
  static bool Occupies(const ChannelEntry& entry, playback::SampleHandle sample);
  /// By handle; handles grow, so the first of a sample is its oldest.
  std::map<playback::ChannelHandle, ChannelEntry> channels_;
};

}  // namespace audio
