# mbedTLS for the proxy's TLS layer, as the imported target tls_mbedtls.
#   windows tree: Debian's mbedtls source package, fetched and checked by
#     tools/debian-source.sh and built with its own CMake for MinGW (static
#     libraries) into build/windows/third_party/ at configure time;
#   native tree: Debian's libmbedtls-dev (the same upstream version).
# In the windows tree mbedTLS is built with MBEDTLS_GCM_ALT: its GCM API comes
# from gcm_cng/ (tls_gcm_cng), which hands TLS records to CNG's AES-GCM. And
# its X25519 runs on the Everest code (HACL*'s verified Curve25519, shipped in
# mbedTLS's 3rdparty/): the key exchange browsers offer first, at a fraction
# of the cost of mbedTLS's generic curve arithmetic. Everest works only
# behind the opaque ECDH context, so the legacy one goes. Both options are
# written into the config.h that is built and installed (mbedTLS's own
# CMake reads it to decide on 3rdparty/), so its users compile with them too.
if(TARGET tls_mbedtls)
  return()
endif()
include(${CMAKE_SOURCE_DIR}/cmake/debian_source.cmake)

set(CORVALEN_MBEDTLS_VERSION 2.28.3-1)
set(CORVALEN_MBEDTLS_DSC_SHA256 a8bf91b5ffb40654efb0ebe0c962ac1e87b8eed5e104880982eaa70dd4bb33e3)

add_library(tls_mbedtls INTERFACE IMPORTED GLOBAL)

if(WIN32)
  set(tp ${CMAKE_BINARY_DIR}/third_party)
  set(src ${tp}/mbedtls-src)
  set(bin ${tp}/mbedtls-build)
  set(prefix ${tp}/mbedtls-mingw)
  set(gcm_dir ${CMAKE_CURRENT_LIST_DIR}/gcm_cng)
  # The library is rebuilt when the GCM context it is compiled against changes.
  file(SHA256 ${gcm_dir}/gcm_alt.h gcm_alt_sha)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${gcm_dir}/gcm_alt.h)
  set(config_edits unset MBEDTLS_ECDH_LEGACY_CONTEXT set MBEDTLS_ECDH_VARIANT_EVEREST_ENABLED)
  set(stamp "${CORVALEN_MBEDTLS_VERSION} ${CORVALEN_MBEDTLS_DSC_SHA256} gcm-alt ${gcm_alt_sha} ${config_edits}")
  corvalen_prefix_is_current(${prefix} "${stamp}" current)
  if(NOT current)
    corvalen_fetch_debian_source(mbedtls ${CORVALEN_MBEDTLS_VERSION} ${CORVALEN_MBEDTLS_DSC_SHA256} ${src})
    message(STATUS "Building mbedTLS ${CORVALEN_MBEDTLS_VERSION} for MinGW")
    file(REMOVE_RECURSE ${bin} ${prefix})
    # The edits start from Debian's config.h every time.
    set(config_h ${src}/include/mbedtls/config.h)
    if(NOT EXISTS ${config_h}.debian)
      file(COPY_FILE ${config_h} ${config_h}.debian)
    endif()
    file(COPY_FILE ${config_h}.debian ${config_h})
    while(config_edits)
      list(POP_FRONT config_edits verb option)
      execute_process(COMMAND python3 ${src}/scripts/config.py -f ${config_h} ${verb} ${option} RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "mbedTLS config.py ${verb} ${option} failed")
      endif()
    endwhile()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -G Ninja
              -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${prefix}
              -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DGEN_FILES=OFF
              -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF
              -DMBEDTLS_FATAL_WARNINGS=OFF
              "-DCMAKE_C_FLAGS=-DMBEDTLS_GCM_ALT -I${gcm_dir}"
      OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      corvalen_build_jobs(jobs)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} --target install -j ${jobs}
                      OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log RESULT_VARIABLE rc)
    endif()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "building mbedTLS for MinGW failed:\n${build_log}")
    endif()
    file(WRITE ${prefix}/.built "${stamp}")
  endif()
  # mbedtls_gcm_* on CNG. It comes after libmbedcrypto on the link line, which
  # calls it, and uses libmbedcrypto's zeroize; its one object is pulled in up
  # front (--undefined) so that the order cannot drop it.
  add_library(tls_gcm_cng STATIC ${gcm_dir}/gcm_cng_win.cpp ${gcm_dir}/cng_calls_win.cpp)
  target_include_directories(tls_gcm_cng PRIVATE ${prefix}/include ${gcm_dir} ${CMAKE_SOURCE_DIR})
  target_compile_definitions(tls_gcm_cng PRIVATE MBEDTLS_GCM_ALT)
  target_link_libraries(tls_gcm_cng PUBLIC ${prefix}/lib/libmbedcrypto.a)
  set_target_properties(tls_mbedtls PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include;${gcm_dir}"
    INTERFACE_COMPILE_DEFINITIONS MBEDTLS_GCM_ALT
    INTERFACE_LINK_OPTIONS "-Wl,--undefined=mbedtls_gcm_init"
    INTERFACE_LINK_LIBRARIES "${prefix}/lib/libmbedtls.a;${prefix}/lib/libmbedx509.a;${prefix}/lib/libmbedcrypto.a;tls_gcm_cng;ws2_32;advapi32")
else()
  find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h)
  find_library(MBEDTLS_LIB mbedtls)
  find_library(MBEDX509_LIB mbedx509)
  find_library(MBEDCRYPTO_LIB mbedcrypto)
  if(NOT MBEDTLS_INCLUDE_DIR OR NOT MBEDTLS_LIB OR NOT MBEDX509_LIB OR NOT MBEDCRYPTO_LIB)
    message(FATAL_ERROR "mbedTLS not found (apt-get install libmbedtls-dev)")
  endif()
  set_target_properties(tls_mbedtls PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${MBEDTLS_LIB};${MBEDX509_LIB};${MBEDCRYPTO_LIB}")
endif()
