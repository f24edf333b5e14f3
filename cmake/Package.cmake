# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package, built by CPack from the install rules: scripts/package,
# or `cpack -G DEB` in a build folder.

# The libraries the player loads at run time rather than links: each output
# only when it is chosen, so none is needed by every user, and the machine's
# sound server brings its own; the time-stretcher and the loudness meter
# only for --tempo and --normalize. Debian package names.
set(VESKAR_RUNTIME_RECOMMENDS
  libpipewire-0.3-0 libpipewire-0.3-modules
  libpulse0
  libasound2
  libsoundtouch1
  libebur128-1
  CACHE STRING "Debian packages of the libraries loaded at run time by an output")
# Loaded at run time too (at the first file that needs them), but every
# WAV, FLAC, Opus, AAC or resampled file does: dpkg-shlibdeps cannot see
# them, so they are named here.
set(VESKAR_RUNTIME_DEPENDS
  libsndfile1
  libflac12
  libsoxr0
  libopusfile0
  libfaad2
  CACHE STRING "Debian packages of the libraries loaded at run time by the decoders")
set(VESKAR_PACKAGE_MAINTAINER "VeskarAudioPlayer maintainers <maintainers@users.noreply.c-seed-d35667a6.example>"
  CACHE STRING "The Debian package's maintainer")

# What Debian asks of every package beside its files: the copyright file,
# machine-readable, and the changelog, compressed as dpkg installs it. The
# version has no Debian revision, so the package is native and its changelog
# is changelog.gz (Debian Policy 12.7).
set(debian_files ${PROJECT_BINARY_DIR}/packaging/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${debian_files}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${debian_files}/changelog @ONLY)
add_custom_command(OUTPUT ${debian_files}/changelog.gz
  COMMAND sh -c "gzip -9 -n -c \"$0\" >\"$1\"" ${debian_files}/changelog ${debian_files}/changelog.gz
  DEPENDS ${debian_files}/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${debian_files}/changelog.gz)
install(FILES ${debian_files}/copyright ${debian_files}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VESKAR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VESKAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "command-line player for exact segments of audio files")
set(CPACK_PACKAGE_DESCRIPTION
  "VeskarAudioPlayer plays one audio file, or one segment of it, on the default
audio output and ends the moment the last sample has been heard, so that a
program that waits for the process has waited for the sound. It is made for
callers that play a recording phrase after phrase: it starts in milliseconds,
also deep into an hour-long MP3, the segment is exact to the sample, and every
failure is one line on standard error and a non-zero exit status. A serve mode
plays requests read as JSON lines gaplessly in one process.
.
It plays MP3 through libmpg123, Ogg Vorbis through libvorbisfile, Opus through
libopusfile, FLAC through libFLAC, AAC (.m4a, .m4b, .aac) through libfaad2
and WAV, AIFF and the other formats of libsndfile, on PipeWire,
PulseAudio or plain ALSA.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN VESKAR_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN VESKAR_RUNTIME_RECOMMENDS ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)

include(CPack)
