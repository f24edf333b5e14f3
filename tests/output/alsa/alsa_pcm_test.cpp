// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/output/alsa/alsa_pcm.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio/library/library.h"
#include "audio/output/alsa/alsa_functions.h"
#include "audio/output/alsa/alsa_output.h"
#include "audio/output/alsa/alsa_setup.h"
#include "audio/output/alsa/alsa_write.h"
#include "audio/output/open_output.h"

namespace {

using namespace std::chrono_literals;

std::string OpenFailure(const std::string& name) {
  try {
    audio::output::AlsaPcm pcm(name);
  } catch (const std::system_error& error) {
    return error.what();
  }
  return "no exception";
}

bool AlsaIsLoaded() {
  void* handle = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

[[noreturn]] void ExitSaying(const char* message) {
  std::fputs(message, stderr);
  std::_Exit(1);
}

// A process that never chooses ALSA must not pay for loading it. Run in a
// fresh process: the other tests here load libasound.
TEST(AlsaLibraryTest, IsLoadedOnlyWhenAnAlsaOutputIsOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (AlsaIsLoaded()) ExitSaying("libasound is loaded at start");
        const auto output = audio::output::OpenAlsaOutput("null");
        if (!AlsaIsLoaded()) ExitSaying("an ALSA output plays without libasound");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ALSA's "null" PCM takes any configuration, so it shows what we ask for.
TEST(AlsaPcmTest, AsksForAShortBufferInShortPeriods) {
  audio::output::AlsaPcm pcm("null");
  EXPECT_NEAR(static_cast<double>(pcm.BufferFrames()),
              44100.0 * audio::output::kBufferMicroseconds / 1e6, 2.0);
  EXPECT_NEAR(static_cast<double>(pcm.PeriodFrames()),
              44100.0 * audio::output::kPeriodMicroseconds / 1e6, 2.0);
  const std::vector<std::int16_t> silence(2 * 4 * pcm.BufferFrames());
  EXPECT_EQ(audio::output::WriteFrames(pcm, silence), 4 * pcm.BufferFrames());
  audio::output::DrainFrames(pcm);
}

TEST(AlsaPcmTest, SaysWhichDeviceCannotBeOpenedAndWhy) {
  EXPECT_EQ(OpenFailure("veskar_no_such_device"), "No such file or directory");
}

// Without a sound server (and, here, without a sound card), "default" has
// nothing behind it: Init must say so at once rather than wait or retry.
TEST(AlsaPcmTest, InitFailsAtOnceWithoutASoundServer) {
  if (std::filesystem::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
  setenv("PULSE_SERVER", "unix:/nonexistent/veskar/native", 1);
  // ALSA decides where "default" goes when it first reads its configuration.
  audio::output::Alsa().config_update_free_global();
  audio::Library library([] {
    return std::shared_ptr<audio::output::Output>(
        audio::output::OpenOutput(audio::output::ParseDeviceChoice("alsa"), {}));
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    library.Init(playback::kDefaultDevice, 44100, 0);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "cannot open audio device 'alsa': No such file or directory");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  audio::output::Alsa().config_update_free_global();
}

}  // namespace
