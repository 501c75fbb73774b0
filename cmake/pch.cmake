# Precompiled headers. Nearly every source file parses the same standard headers and {fmt}
# (header-only, and so the costliest of them, in the MinGW build); every test file also parses
# GoogleTest and gMock. Compiled once, the set loads in a fraction of the time of parsing it again.
# A source still includes what it uses: the precompiled header only makes it cheaper, the build
# does not depend on it.

set(KAVO_PCH_LIBRARY
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector> <fmt/format.h>)
set(KAVO_PCH_TEST ${KAVO_PCH_LIBRARY} <gmock/gmock.h> <gtest/gtest.h>)

# ccache caches a compile that loads a precompiled header only when it may be sloppy about the
# macros and time stamps it cannot see through the header; the setting comes with the launcher so
# that a cache configured for other builds needs no change.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$" AND NOT "$ENV{CCACHE_SLOPPINESS}" MATCHES "pch_defines")
    string(REPLACE "," ";" sloppiness "$ENV{CCACHE_SLOPPINESS}")
    list(APPEND sloppiness pch_defines time_macros)
    list(REMOVE_DUPLICATES sloppiness)
    list(JOIN sloppiness "," sloppiness)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${sloppiness}
                                        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
# clang records the headers' time stamps in a precompiled header, which ccache cannot check.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# Each set is compiled once, by a small object library of its own, and every target of its kind
# reuses that result: the flags and macros are the same for all of them. The owners compile nothing
# else, so a build that needs one test program does not build another to get its header.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/pch_owner.cpp
     CONTENT "// Empty: its target only owns a precompiled header (cmake/pch.cmake).\n")
foreach(kind LIBRARY TEST)
  string(TOLOWER ${kind} name)
  add_library(kavo_pch_${name} OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/generated/pch_owner.cpp)
  target_link_libraries(kavo_pch_${name} PRIVATE kavo_headers)
  target_precompile_headers(kavo_pch_${name} PRIVATE ${KAVO_PCH_${kind}})
endforeach()
target_link_libraries(kavo_pch_test PRIVATE GTest::gmock)

# kavo_precompile(TARGET library|test)
function(kavo_precompile target kind)
  target_precompile_headers(${target} REUSE_FROM kavo_pch_${kind})
  if(kind STREQUAL "test")
    target_link_libraries(${target} PRIVATE GTest::gmock)  # for the gMock headers
  endif()
endfunction()
