# Precompiled headers. Nearly every source file parses the same standard headers and {fmt}
# (header-only, and so the costliest of them, in the MinGW build); every test file also parses
# GoogleTest and gMock. Each target compiles that set once and its sources load the result, which
# takes a fraction of the time of parsing it again. A source still includes what it uses: the
# precompiled header only makes it cheaper, the build does not depend on it.

set(KAVO_PCH_LIBRARY
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector> <fmt/format.h>)
set(KAVO_PCH_TEST ${KAVO_PCH_LIBRARY} <gmock/gmock.h> <gtest/gtest.h>)

# ccache caches a compile that loads a precompiled header only when it may be sloppy about the
# macros and time stamps it cannot see through the header; the setting comes with the launcher so
# that a cache configured for other builds needs no change.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$" AND NOT "$ENV{CCACHE_SLOPPINESS}" MATCHES "pch_defines")
    string(JOIN "," sloppiness $ENV{CCACHE_SLOPPINESS} pch_defines time_macros)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${sloppiness}
                                        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# kavo_precompile(TARGET library|test)
function(kavo_precompile target kind)
  if(kind STREQUAL "test")
    target_precompile_headers(${target} PRIVATE ${KAVO_PCH_TEST})
    target_link_libraries(${target} PRIVATE GTest::gmock)  # for the gMock headers
  else()
    target_precompile_headers(${target} PRIVATE ${KAVO_PCH_LIBRARY})
  endif()
endfunction()
