# tsan_test: the threaded tests that scripts/test runs under ThreadSanitizer, the engine's
# concurrency tests, the WireGuard device's and the device's over the node's transport. The
# linux-tsan build turns it on and builds it alone, so the sanitizer step compiles these test
# files and the libraries they link instead of every test program.

option(KAVO_TSAN_TESTS "build tsan_test, the threaded tests run under ThreadSanitizer" OFF)
if(KAVO_TSAN_TESTS)
  file(GLOB tsan_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/client/engine_concurrency*_test.cpp)
  list(APPEND tsan_sources ${CMAKE_SOURCE_DIR}/src/wg/device_test.cpp ${CMAKE_SOURCE_DIR}/src/wg/timers_test.cpp
       ${CMAKE_SOURCE_DIR}/src/wg/broadcast_test.cpp
       ${CMAKE_SOURCE_DIR}/src/client/muxbind_device_test.cpp)
  add_executable(tsan_test ${tsan_sources})
  target_link_libraries(tsan_test PRIVATE kavo_client kavo_wg GTest::gtest_main)
  # The fakes in link order: each after those that use it.
  foreach(m client os wg proto net crypto base)
    if(TARGET kavo_${m}_testing)
      target_link_libraries(tsan_test PRIVATE kavo_${m}_testing)
    endif()
  endforeach()
  kavo_precompile(tsan_test test)
endif()
