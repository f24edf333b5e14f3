# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, so that std::thread and std::mutex work), for the player and
# for the libraries scripts/build-windows builds into its prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESKAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESKAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESKAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VESKAR_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VESKAR_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VESKAR_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries come from the prefix (VESKAR_WINDOWS_PREFIX, set by
# scripts/build-windows), never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VESKAR_MINGW_TRIPLET} ${VESKAR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VESKAR_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${VESKAR_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESKAR_WINDOWS_PREFIX)

# One executable that needs no DLL but the system's: the GCC runtime and the
# C++ library linked in, and winpthreads too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
