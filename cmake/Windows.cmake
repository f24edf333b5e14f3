# SPDX-License-Identifier: GPL-2.0-or-later
# The Windows build (cmake/toolchain-mingw-w64.cmake, scripts/build-windows):
# one static executable that plays through WASAPI. The layers are the same
# as on Linux; where a part is POSIX, its Windows side is built instead
# (windows/, framework/windows/, audio/windows/, audio/output/windows/,
# audio/output/wasapi/, app/windows/).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The libraries are static, in the prefix: their private dependencies
# (libsndfile's FLAC, Ogg, Vorbis and Opus) are linked as well.
function(veskar_static_library target module)
  pkg_check_modules(${target} REQUIRED ${module})
  add_library(veskar_${target} INTERFACE)
  target_include_directories(veskar_${target} SYSTEM INTERFACE ${${target}_STATIC_INCLUDE_DIRS})
  target_link_directories(veskar_${target} INTERFACE ${${target}_STATIC_LIBRARY_DIRS})
  target_link_libraries(veskar_${target} INTERFACE ${${target}_STATIC_LIBRARIES})
  target_compile_options(veskar_${target} INTERFACE ${${target}_STATIC_CFLAGS_OTHER})
  set(${target}_VERSION ${${target}_VERSION} PARENT_SCOPE)
endfunction()
veskar_static_library(MPG123 libmpg123)
veskar_static_library(SNDFILE sndfile)
veskar_static_library(SOXR soxr)
veskar_static_library(FLAC flac)
veskar_static_library(VORBISFILE vorbisfile)
veskar_static_library(OPUSFILE opusfile)

add_library(veskar_windows STATIC windows/wtf8.cpp)
target_include_directories(veskar_windows PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_windows PRIVATE veskar_warnings)

add_library(veskar_request STATIC
  request/integer_conversion.cpp
  request/playback_request.cpp
  request/utf16_text.cpp)
target_include_directories(veskar_request PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_request PRIVATE veskar_warnings)

add_library(veskar_framework STATIC
  framework/application.cpp
  framework/timer.cpp
  framework/error_report.cpp
  framework/windows/signals.cpp
  framework/windows/input_watch.cpp
  framework/windows/loop_wait.cpp
  framework/windows/standard_output.cpp
  framework/windows/standard_error.cpp)
target_include_directories(veskar_framework PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_framework PUBLIC Threads::Threads winmm PRIVATE veskar_windows veskar_warnings)

add_library(veskar_decoding STATIC
  audio/buffered_reader.cpp
  audio/content_probe.cpp
  audio/decoder.cpp
  audio/decoder_choice.cpp
  audio/decoder_base.cpp
  audio/effects.cpp
  audio/flac_decoder.cpp
  audio/tempo/exact_stretch.cpp
  audio/tempo/sound_touch_stretcher.cpp
  audio/windows/effect_libraries.cpp
  audio/windows/file.cpp
  audio/windows/linked_libraries.cpp
  audio/windows/shared_library.cpp
  audio/windows/system_error.cpp
  audio/mpeg_decoder.cpp
  audio/mpeg_header.cpp
  audio/mpeg_index.cpp
  audio/ogg_chain_decoder.cpp
  audio/opus_decoder.cpp
  audio/resampler.cpp
  audio/sample_conversion.cpp
  audio/sndfile_decoder.cpp
  audio/source.cpp
  audio/stereo_mixer.cpp
  audio/vorbis_decoder.cpp)
target_include_directories(veskar_decoding PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_decoding
  PUBLIC veskar_MPG123 veskar_VORBISFILE veskar_OPUSFILE veskar_SNDFILE veskar_SOXR veskar_FLAC
         veskar_windows
  PRIVATE veskar_warnings)
# libFLAC's headers declare its functions as a DLL's unless told otherwise.
target_compile_definitions(veskar_decoding PUBLIC FLAC__NO_DLL)

add_library(veskar_output STATIC
  audio/output/error_context.cpp
  audio/output/interruption.cpp
  audio/output/windows/real_time.cpp
  audio/output/device_choice.cpp
  audio/output/windows/backend_words.cpp
  audio/output/windows/open_output.cpp
  audio/output/wasapi/wasapi_output.cpp)
target_include_directories(veskar_output PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_output
  PUBLIC Threads::Threads veskar_decoding veskar_windows ole32 uuid
  PRIVATE veskar_warnings)

add_library(veskar_audio STATIC
  audio/fade.cpp
  audio/library.cpp
  audio/segment.cpp
  audio/segment_queue.cpp
  audio/windows/versions.cpp)
target_include_directories(veskar_audio PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_audio PUBLIC veskar_decoding veskar_output PRIVATE veskar_warnings)
set_source_files_properties(audio/windows/versions.cpp PROPERTIES
  COMPILE_DEFINITIONS "VESKAR_MPG123_VERSION=\"${MPG123_VERSION}\"")

add_library(veskar_playback STATIC playback/segment_playback.cpp)
target_include_directories(veskar_playback PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_playback PUBLIC veskar_request veskar_framework PRIVATE veskar_warnings)

# The serve mode's protocol is the same text work everywhere; its JSON
# library is header-only, copied into the prefix by scripts/build-windows.
add_subdirectory(serve)

add_library(veskar_player STATIC
  app/veskar_mp3_player.cpp
  app/windows/playable_file.cpp
  app/command_line.cpp
  app/exit_status.cpp)
target_include_directories(veskar_player PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veskar_player
  PUBLIC veskar_playback veskar_request veskar_framework veskar_decoding veskar_output
  PRIVATE veskar_warnings)

# A GUI-subsystem program without a window (see app/windows/main.cpp),
# entered at wmain.
add_executable(VeskarAudioPlayer WIN32
  app/main.cpp
  app/windows/main.cpp
  app/run_player.cpp
  app/serve_player.cpp)
target_compile_definitions(VeskarAudioPlayer PRIVATE VESKAR_VERSION="${PROJECT_VERSION}")
target_link_options(VeskarAudioPlayer PRIVATE -municode)
target_link_libraries(VeskarAudioPlayer PRIVATE veskar_player veskar_audio veskar_serve veskar_warnings)

# The same program as a console-subsystem one, for command prompts and
# scripts: the prompt waits for it, and Ctrl+C reaches it through the console
# it shares (a GUI-subsystem program only gets the console events of a
# console it attached to).
add_executable(VeskarAudioPlayerConsole
  app/main.cpp
  app/windows/main.cpp
  app/run_player.cpp
  app/serve_player.cpp)
target_compile_definitions(VeskarAudioPlayerConsole PRIVATE VESKAR_VERSION="${PROJECT_VERSION}")
target_link_options(VeskarAudioPlayerConsole PRIVATE -municode)
target_link_libraries(VeskarAudioPlayerConsole PRIVATE veskar_player veskar_audio veskar_serve
  veskar_warnings)

# The recordings of the tests under wine are checked against this build's
# own decode: a cross-built libvorbis may differ from the native one by one
# in a few samples.
add_library(veskar_segment_check STATIC tests/tools/segment_check.cpp)
target_include_directories(veskar_segment_check PUBLIC ${PROJECT_SOURCE_DIR}/tests/tools)
target_link_libraries(veskar_segment_check PUBLIC veskar_decoding PRIVATE veskar_warnings)
add_executable(segment_check tests/tools/segment_check_main.cpp)
target_link_libraries(segment_check PRIVATE veskar_segment_check veskar_warnings)

# The tests' Windows caller (tests/windows/launch.cpp).
add_executable(launch tests/windows/launch.cpp)
