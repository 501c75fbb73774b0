include(GoogleTest)

# A Windows test executable runs as one CTest test under Wine. It passes only when GoogleTest
# reports passed tests and no failed one: a Wine that fails to start a program can still exit 0.
# They all run inside one Wine session, held from before the first to after the last
# (scripts/wine-session), so that no program starts or ends a session while others start; the
# fixture's stop fails when the session's wineserver did not last to the end.
function(kavo_wine_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KAVO_BUILD_DIR=${CMAKE_BINARY_DIR};KAVO_WINE_SESSION=1"
    FIXTURES_REQUIRED wine_session
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9][0-9]* tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endfunction()

function(kavo_wine_session)
  foreach(step start stop)
    add_test(NAME wine_session_${step} COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-session ${step})
    set_tests_properties(wine_session_${step} PROPERTIES ENVIRONMENT "KAVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
  set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session)
  set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
endfunction()

# Stops the configure when a platform file sits beside the portable code of `dir` instead of in
# its platform's subfolder, where the build would take it on both platforms.
function(kavo_check_platform_files dir)
  file(GLOB misplaced CONFIGURE_DEPENDS ${dir}/*_linux.cpp ${dir}/*_linux_test.cpp ${dir}/*_linux.h
       ${dir}/*_windows.cpp ${dir}/*_windows_test.cpp ${dir}/*_windows.h)
  if(misplaced)
    message(FATAL_ERROR "Ficheros de plataforma fuera de linux/ o windows/: ${misplaced}")
  endif()
endfunction()

# kavo_module(NAME [DEPS module...] [LIBS target...])
#
# Builds src/NAME into the static library kavo_NAME from every .cpp in the folder and in the
# platform's subfolder (src/NAME/linux or src/NAME/windows), where every platform file lives with
# its suffix (_linux, _windows). *_test.cpp files make the test executable NAME_test, *_fuzz.cpp
# files are libFuzzer targets, and src/NAME/testing/ holds fakes for tests: kavo_NAME_fakes, without
# GoogleTest, so that a program (a fixture, a benchmark, a fuzz target) can link them too, and
# kavo_NAME_testing, what the test executables link: the fakes, GoogleTest and the helpers that
# assert with it (testing/*_gtest.cpp).
function(kavo_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/${KAVO_PLATFORM}/*.cpp)
  set(srcs)
  set(tests)
  set(fuzzers)
  kavo_check_platform_files(${dir})
  foreach(f ${all})
    if(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()

  set(deps)
  foreach(d ${M_DEPS})
    list(APPEND deps kavo_${d})
  endforeach()

  if(srcs)
    add_library(kavo_${name} STATIC ${srcs})
    target_include_directories(kavo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(kavo_${name} PUBLIC ${deps} ${M_LIBS} kavo_headers)
    kavo_precompile(kavo_${name} library)
  else()
    add_library(kavo_${name} INTERFACE)
    target_include_directories(kavo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(kavo_${name} INTERFACE ${deps} ${M_LIBS} kavo_headers)
  endif()

  file(GLOB fakes CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  set(asserting ${fakes})
  list(FILTER fakes EXCLUDE REGEX "_gtest\\.cpp$")
  list(FILTER asserting INCLUDE REGEX "_gtest\\.cpp$")
  if(fakes)
    add_library(kavo_${name}_fakes STATIC ${fakes})
    target_link_libraries(kavo_${name}_fakes PUBLIC kavo_${name})
    # Fakes may build on the fakes of the modules below (a fake clock, a fake network).
    foreach(d ${M_DEPS})
      if(TARGET kavo_${d}_fakes)
        target_link_libraries(kavo_${name}_fakes PUBLIC kavo_${d}_fakes)
      endif()
    endforeach()
    kavo_precompile(kavo_${name}_fakes library)
  endif()
  if(fakes OR asserting)
    if(asserting)
      add_library(kavo_${name}_testing STATIC ${asserting})
      set(scope PUBLIC)
      kavo_precompile(kavo_${name}_testing library)
    else()
      add_library(kavo_${name}_testing INTERFACE)
      set(scope INTERFACE)
    endif()
    target_link_libraries(kavo_${name}_testing ${scope} kavo_${name} GTest::gtest)
    if(fakes)
      target_link_libraries(kavo_${name}_testing ${scope} kavo_${name}_fakes)
    endif()
    foreach(d ${M_DEPS})
      if(TARGET kavo_${d}_testing)
        target_link_libraries(kavo_${name}_testing ${scope} kavo_${d}_testing)
      endif()
    endforeach()
  endif()

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE kavo_${name} GTest::gmock GTest::gtest_main)
    kavo_precompile(${name}_test test)
    if(TARGET kavo_${name}_testing)
      target_link_libraries(${name}_test PRIVATE kavo_${name}_testing)
    endif()
    foreach(d ${M_DEPS})
      if(TARGET kavo_${d}_testing)
        target_link_libraries(${name}_test PRIVATE kavo_${d}_testing)
      endif()
    endforeach()
    if(WIN32)
      # Starting Wine once per test case is slow: one CTest test per executable.
      kavo_wine_test(${name}_test ${name}_test)
    else()
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "KAVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endif()

  if(KAVO_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE kavo_${name})
      # A target may drive the module through the same fakes as its tests.
      foreach(d ${name} ${M_DEPS})
        if(TARGET kavo_${d}_fakes)
          target_link_libraries(${fname} PRIVATE kavo_${d}_fakes)
        endif()
      endforeach()
      if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
      endif()
      add_dependencies(fuzzers ${fname})
    endforeach()
  endif()
endfunction()
