# libsodium (signatures, key agreement, sealed streams) as the imported target
# third_party_sodium:
#   windows tree: Debian's libsodium source package, fetched and checked by
#     tools/debian-source.sh and built with its autotools for MinGW (static
#     library) into build/windows/third_party/ at configure time;
#   native tree: Debian's libsodium-dev (the same upstream version).
if(TARGET third_party_sodium)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)

set(CORVALEN_SODIUM_VERSION 1.0.18-1+deb12u1)
set(CORVALEN_SODIUM_DSC_SHA256 2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4)

add_library(third_party_sodium INTERFACE IMPORTED GLOBAL)

if(WIN32)
  set(tp ${CMAKE_BINARY_DIR}/third_party)
  set(src ${tp}/libsodium-src)
  set(prefix ${tp}/libsodium-mingw)
  # The build's own settings are part of the stamp: a changed setting rebuilds.
  set(CORVALEN_SODIUM_CFLAGS "-O2 -mxsave")
  set(stamp "${CORVALEN_SODIUM_VERSION} ${CORVALEN_SODIUM_DSC_SHA256} ${CORVALEN_SODIUM_CFLAGS}")
  corvalen_prefix_is_current(${prefix} "${stamp}" current)
  if(NOT current)
    corvalen_fetch_debian_source(libsodium ${CORVALEN_SODIUM_VERSION} ${CORVALEN_SODIUM_DSC_SHA256} ${src})
    message(STATUS "Building libsodium ${CORVALEN_SODIUM_VERSION} for MinGW")
    file(REMOVE_RECURSE ${prefix})
    corvalen_build_jobs(jobs)
    # The source package carries no generated configure script.
    # -mxsave: configure checks for _xgetbv() without it, MinGW's GCC then
    # refuses to inline the intrinsic, and libsodium never reads which
    # register sets Windows saves: it takes AVX and AVX2 for absent and runs
    # ChaCha20 and BLAKE2b on their SSE code. With it, the processor's
    # features are detected at run time as on Linux (-mxsave lets the
    # compiler use the intrinsic; it never emits XSAVE on its own).
    execute_process(
      COMMAND bash -c "set -e
        # A tree built before with other settings: make sees no changed file.
        if [ -f Makefile ]; then make distclean >/dev/null; fi
        ./autogen.sh -s
        ./configure --host=x86_64-w64-mingw32 --disable-shared --enable-static \
          --prefix='${prefix}' CC=x86_64-w64-mingw32-gcc-posix CFLAGS='${CORVALEN_SODIUM_CFLAGS}'
        make -j${jobs}
        make install"
      WORKING_DIRECTORY ${src}
      OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "building libsodium for MinGW failed:\n${build_log}")
    endif()
    if(NOT build_log MATCHES "if _xgetbv\\(\\) is available\\.\\.\\. yes")
      message(FATAL_ERROR "libsodium's configure found no _xgetbv(): it would not detect AVX2 under Windows")
    endif()
    file(WRITE ${prefix}/.built "${stamp}")
  endif()
  set_target_properties(third_party_sodium PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES "${prefix}/lib/libsodium.a;advapi32")
else()
  find_path(SODIUM_INCLUDE_DIR sodium.h)
  find_library(SODIUM_LIB sodium)
  if(NOT SODIUM_INCLUDE_DIR OR NOT SODIUM_LIB)
    message(FATAL_ERROR "libsodium not found (apt-get install libsodium-dev)")
  endif()
  set_target_properties(third_party_sodium PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${SODIUM_LIB})
endif()
