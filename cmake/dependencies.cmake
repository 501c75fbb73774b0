# Third-party libraries, all from Debian packages. Header-only libraries reach the MinGW build
# through a staging folder of symlinks, so the host's /usr/include never enters the cross build.

add_library(kavo_headers INTERFACE)
if(WIN32)
  set(KAVO_STAGE ${CMAKE_BINARY_DIR}/stage-include)
  file(MAKE_DIRECTORY ${KAVO_STAGE})
  foreach(dir boost nlohmann fmt)
    if(NOT EXISTS ${KAVO_STAGE}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${KAVO_STAGE}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(kavo_headers SYSTEM INTERFACE ${KAVO_STAGE})
endif()
target_compile_definitions(kavo_headers INTERFACE BOOST_ALL_NO_LIB BOOST_BEAST_USE_STD_STRING_VIEW)
# {fmt}: Debian's compiled library on Linux; the MinGW build has no such package and compiles the
# library's code once, from its headers, into kavo_fmt (header-only, every source file that formats
# would compile its own copy, some seconds each).
if(WIN32)
  add_library(kavo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_windows.cpp)
  target_include_directories(kavo_fmt SYSTEM PUBLIC ${KAVO_STAGE})
  target_link_libraries(kavo_headers INTERFACE kavo_fmt)
else()
  find_package(fmt REQUIRED)
  target_link_libraries(kavo_headers INTERFACE fmt::fmt)
endif()

add_library(kavo_gcrypt INTERFACE)
add_library(kavo_tls INTERFACE)
add_library(kavo_sockets INTERFACE)
add_library(kavo_zlib INTERFACE)  # gzip bodies (net/gzip): Debian's zlib1g-dev, libz-mingw-w64-dev
if(WIN32)
  target_link_libraries(kavo_zlib INTERFACE z)
  target_link_libraries(kavo_gcrypt INTERFACE gcrypt gpg-error ws2_32)
  target_link_libraries(kavo_tls INTERFACE secur32 crypt32 ncrypt)
  target_link_libraries(kavo_sockets INTERFACE ws2_32 mswsock iphlpapi)
else()
  find_package(OpenSSL 3 REQUIRED)
  # OpenSSL's libcrypto also does X25519 on Linux (crypto/x25519.h).
  target_link_libraries(kavo_gcrypt INTERFACE gcrypt gpg-error OpenSSL::Crypto)
  target_link_libraries(kavo_tls INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  find_package(ZLIB REQUIRED)
  target_link_libraries(kavo_zlib INTERFACE ZLIB::ZLIB)
  find_package(Threads REQUIRED)
  target_link_libraries(kavo_sockets INTERFACE Threads::Threads)
  find_package(SQLite3 REQUIRED)  # kavo-coord's state in one file
  find_package(PostgreSQL REQUIRED)  # kavo-coord's state in a PostgreSQL database (libpq)
endif()

# GoogleTest from Debian's sources, compiled by whichever compiler builds the tree.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
