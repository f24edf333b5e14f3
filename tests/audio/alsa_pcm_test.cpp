#include "audio/alsa_pcm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio/alsa_setup.h"
#include "audio/alsa_write.h"
#include "audio/library.h"

namespace {

using namespace std::chrono_literals;

std::string OpenFailure(const std::string& name) {
  try {
    audio::AlsaPcm pcm(name);
  } catch (const std::system_error& error) {
    return error.what();
  }
  return "no exception";
}

// ALSA's "null" PCM takes any configuration, so it shows what we ask for.
TEST(AlsaPcmTest, AsksForAShortBufferInShortPeriods) {
  audio::AlsaPcm pcm("null");
  EXPECT_NEAR(static_cast<double>(pcm.BufferFrames()), 44100.0 * audio::kBufferMicroseconds / 1e6, 2.0);
  EXPECT_NEAR(static_cast<double>(pcm.PeriodFrames()), 44100.0 * audio::kPeriodMicroseconds / 1e6, 2.0);
  const std::vector<std::int16_t> silence(2 * 4 * pcm.BufferFrames());
  EXPECT_EQ(audio::WriteFrames(pcm, silence), 4 * pcm.BufferFrames());
  audio::DrainFrames(pcm);
}

TEST(AlsaPcmTest, SaysWhichDeviceCannotBeOpenedAndWhy) {
  EXPECT_EQ(OpenFailure("veskar_no_such_device"),
            "cannot open audio device 'veskar_no_such_device': No such file or directory");
}

// Without a sound server (and, here, without a sound card), "default" has
// nothing behind it: Init must say so at once rather than wait or retry.
TEST(AlsaPcmTest, InitFailsAtOnceWithoutASoundServer) {
  if (std::filesystem::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
  setenv("PULSE_SERVER", "unix:/nonexistent/veskar/native", 1);
  // ALSA decides where "default" goes when it first reads its configuration.
  snd_config_update_free_global();
  audio::Library library;
  const auto started = std::chrono::steady_clock::now();
  try {
    library.Init(playback::kDefaultDevice, 44100, 0, 0);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "cannot open audio device 'default': No such file or directory");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  snd_config_update_free_global();
}

}  // namespace
