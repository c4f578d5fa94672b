# nghttp2 (HTTP/2 towards the browser on intercepted TLS) as the imported
# target third_party_nghttp2:
#   windows tree: Debian's nghttp2 source package, fetched and checked by
#     tools/debian-source.sh and built with its CMake for MinGW (the library
#     only, static) into build/windows/third_party/ at configure time;
#   native tree: Debian's libnghttp2-dev (the same upstream version).
if(TARGET third_party_nghttp2)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)

set(CORVALEN_NGHTTP2_VERSION 1.52.0-1+deb12u3)
set(CORVALEN_NGHTTP2_DSC_SHA256 d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393)

add_library(third_party_nghttp2 INTERFACE IMPORTED GLOBAL)

if(WIN32)
  set(tp ${CMAKE_BINARY_DIR}/third_party)
  set(src ${tp}/nghttp2-src)
  set(build ${tp}/nghttp2-build)
  set(prefix ${tp}/nghttp2-mingw)
  # GetTickCount64 off: with it and MinGW's clock_gettime both found,
  # nghttp2_time.c of 1.52 calls a fallback it then leaves out (the link
  # fails); clock_gettime(CLOCK_MONOTONIC) serves the same purpose.
  set(CORVALEN_NGHTTP2_OPTIONS "-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
-DHAVE_GETTICKCOUNT64=OFF -DCMAKE_BUILD_TYPE=Release")
  set(stamp "${CORVALEN_NGHTTP2_VERSION} ${CORVALEN_NGHTTP2_DSC_SHA256} ${CORVALEN_NGHTTP2_OPTIONS}")
  corvalen_prefix_is_current(${prefix} "${stamp}" current)
  if(NOT current)
    corvalen_fetch_debian_source(nghttp2 ${CORVALEN_NGHTTP2_VERSION} ${CORVALEN_NGHTTP2_DSC_SHA256} ${src})
    message(STATUS "Building nghttp2 ${CORVALEN_NGHTTP2_VERSION} for MinGW")
    file(REMOVE_RECURSE ${prefix} ${build})
    corvalen_build_jobs(jobs)
    execute_process(
      COMMAND bash -c "set -e
        cmake -S '${src}' -B '${build}' -DCMAKE_TOOLCHAIN_FILE='${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake' \
          -DCMAKE_INSTALL_PREFIX='${prefix}' ${CORVALEN_NGHTTP2_OPTIONS}
        cmake --build '${build}' -j${jobs}
        cmake --install '${build}'"
      OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "building nghttp2 for MinGW failed:\n${build_log}")
    endif()
    if(NOT EXISTS ${prefix}/lib/libnghttp2.a)
      message(FATAL_ERROR "the nghttp2 build for MinGW left no static library:\n${build_log}")
    endif()
    file(REMOVE_RECURSE ${build})
    file(WRITE ${prefix}/.built "${stamp}")
  endif()
  set_target_properties(third_party_nghttp2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
    INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB
    INTERFACE_LINK_LIBRARIES "${prefix}/lib/libnghttp2.a;ws2_32")
else()
  find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h)
  find_library(NGHTTP2_LIB nghttp2)
  if(NOT NGHTTP2_INCLUDE_DIR OR NOT NGHTTP2_LIB)
    message(FATAL_ERROR "nghttp2 not found (apt-get install libnghttp2-dev)")
  endif()
  set_target_properties(third_party_nghttp2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${NGHTTP2_LIB})
endif()
