# The release key's public half, embedded in both executables as the library
# corvalen_release_key (windows tree). CORVALEN_RELEASE_PUBKEY names its file
# (64 hex digits, tools/make_release_key.py); left empty, the first configure
# makes a development key pair in <build>/release-key/ and uses that one, and
# tools/publish.py signs with it by default.
set(CORVALEN_RELEASE_PUBKEY "" CACHE FILEPATH "public key file of the release key (empty: a development key of this build tree)")
if(NOT WIN32)
  return()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORVALEN_DEV_KEY_DIR ${CMAKE_BINARY_DIR}/release-key)
if(CORVALEN_RELEASE_PUBKEY)
  set(pubkey_file ${CORVALEN_RELEASE_PUBKEY})
  set(CORVALEN_SIGNING_KEY "" CACHE INTERNAL "")
else()
  set(pubkey_file ${CORVALEN_DEV_KEY_DIR}/release.pub)
  if(NOT EXISTS ${pubkey_file})
    execute_process(COMMAND ${Python3_EXECUTABLE} -m tools.make_release_key --out ${CORVALEN_DEV_KEY_DIR}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "making the development release key in ${CORVALEN_DEV_KEY_DIR} failed")
    endif()
    message(STATUS "Development release key made in ${CORVALEN_DEV_KEY_DIR}")
  endif()
  # The secret key the tests sign with; only a development key has one here.
  set(CORVALEN_SIGNING_KEY ${CORVALEN_DEV_KEY_DIR}/release.key CACHE INTERNAL "")
endif()

if(NOT EXISTS ${pubkey_file})
  message(FATAL_ERROR "CORVALEN_RELEASE_PUBKEY: ${pubkey_file} does not exist")
endif()
file(READ ${pubkey_file} pubkey_hex)
string(STRIP "${pubkey_hex}" pubkey_hex)
if(NOT pubkey_hex MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "${pubkey_file} is not a release public key (64 hex digits)")
endif()
string(LENGTH "${pubkey_hex}" pubkey_length)
if(NOT pubkey_length EQUAL 64)
  message(FATAL_ERROR "${pubkey_file} is not a release public key (64 hex digits)")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pubkey_file})
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," pubkey_bytes "${pubkey_hex}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/release_public_key.cpp CONTENT
"// Made by cmake/release_key.cmake from ${pubkey_file}.
#include \"common/release_key.h\"

const ReleaseKey kReleasePublicKey = {${pubkey_bytes}};
")
add_library(corvalen_release_key STATIC ${CMAKE_BINARY_DIR}/generated/release_public_key.cpp)
target_link_libraries(corvalen_release_key PUBLIC corvalen_release_signature)
