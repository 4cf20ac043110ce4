# One place for the warning flags (errors with UPDATER_WERROR), the sanitizer switch and the shape of a
# library or test folder, so every folder under src/ and tests/ stays a
# two-line CMakeLists.txt.

set(UPDATER_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2)
# GCC 12 at -O3 warns of overlapping copies inside std::string's operator+
# ("x" + std::to_string(n)) that cannot happen, a known fault of its
# restrict check; later GCCs no longer do.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND UPDATER_WARNINGS -Wno-restrict)
endif()
if(UPDATER_WERROR)
  list(APPEND UPDATER_WARNINGS -Werror)
endif()

if(UPDATER_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzzing: every library gets the fuzzer's coverage hooks; only the targets
# under fuzz/ link libFuzzer's main.
if(UPDATER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "UPDATER_FUZZ needs clang (the fuzz preset sets it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(UPDATER_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds the warning flags to a target of ours (never to third-party code).
function(updater_defaults target)
  target_compile_options(${target} PRIVATE ${UPDATER_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    UPDATER_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    UPDATER_VERSION_MINOR=${PROJECT_VERSION_MINOR})
endfunction()

# The sources of a folder for the system built for: foo_win32.cc stands in
# for foo.cc on Windows and is left out everywhere else; on Windows the files
# named in POSIX_ONLY (facilities not yet written for it) are left out too.
function(updater_sources out)
  cmake_parse_arguments(ARG "" "" "POSIX_ONLY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_main\\.cc$")
  if(WIN32)
    foreach(source IN LISTS sources)
      if(source MATCHES "^(.*)_win32\\.cc$")
        list(REMOVE_ITEM sources "${CMAKE_MATCH_1}.cc")
      endif()
    endforeach()
    foreach(left_out IN LISTS ARG_POSIX_ONLY)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${left_out})
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cc$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# updater_library(NAME [DEPS targets...] [POSIX_ONLY files...])
# Builds every *.cc of the current folder (but *_main.cc) into the static
# library NAME; headers are included as "folder/file.h" from src/.
function(updater_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;POSIX_ONLY" ${ARGN})
  updater_sources(sources POSIX_ONLY ${ARG_POSIX_ONLY})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    updater_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# updater_program(NAME SOURCES... DEPS targets...)
function(updater_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  updater_defaults(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# updater_tests(NAME [DEPS targets...])
# Every *_test.cc of the current folder becomes one test program NAME_tests;
# other *.cc files in the folder are shared fixtures linked into it.
# On Windows only the files named in WINDOWS (the tests of what is built
# there) make up the program, which links neither test_support_home nor the
# DEPS but WINDOWS_DEPS.
function(updater_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;WINDOWS;WINDOWS_DEPS" ${ARGN})
  if(WIN32)
    list(TRANSFORM ARG_WINDOWS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    set(deps ${ARG_WINDOWS_DEPS})
  else()
    updater_sources(sources)
    set(deps ${ARG_DEPS} test_support_home)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  # test_support_home: HOME and the XDG folders in a temporary folder.
  target_link_libraries(${name}_tests PRIVATE ${deps} GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    UPDATER_BINARY_DIR="${PROJECT_BINARY_DIR}"
    UPDATER_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    UPDATER_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
  updater_defaults(${name}_tests)
  set_property(GLOBAL APPEND PROPERTY UPDATER_TEST_PROGRAMS ${name}_tests)
  # A parameterised test is named by its case's name, never by its bytes.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
