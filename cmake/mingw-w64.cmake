# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, for std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The libraries the set-up cross-builds land in this prefix, beside the
# compiler's own.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(updater_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(updater_cache "$ENV{HOME}/.cache")
endif()
set(UPDATER_WINDOWS_PREFIX "${updater_cache}/tumbly-windows/prefix" CACHE PATH
    "Where scripts/windows-libs installs the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${UPDATER_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for Windows: the prefix's .pc files and Debian's
# mingw-w64 ones (zlib), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${UPDATER_WINDOWS_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One file per program: no compiler runtime DLLs to ship or to find under
# the emulator.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
