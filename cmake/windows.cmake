# The Windows build (the windows preset, cmake/mingw-w64.cmake): the part of
# the tree whose platform layer is written for Windows, and its tests run
# under Wine. Everything else is left out until the layer below it is there.
find_package(Threads REQUIRED)

find_package(PkgConfig REQUIRED)
add_subdirectory(src/platform)
add_subdirectory(src/wire)

if(NOT UPDATER_TESTS)
  return()
endif()

# Debian has no Windows build of googletest; its source package's tree
# (libgtest-dev) builds with the cross compiler.
set(UPDATER_GTEST_SOURCE /usr/src/googletest CACHE PATH "googletest's source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${UPDATER_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The test programs run under Wine, in a Wine prefix of the build folder's
# own so the user's is never touched.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(UPDATER_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${PROJECT_BINARY_DIR}/wine WINEDEBUG=-all ${UPDATER_WINE64})
endif()

include(GoogleTest)
enable_testing()
add_subdirectory(tests/platform)
add_subdirectory(tests/wire)
