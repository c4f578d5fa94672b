# Third-party libraries built for MinGW from Debian's source packages at
# configure time. A prefix holds a stamp (.built) naming the pin it was built
# from, so a changed pin rebuilds and an unchanged one costs nothing.

# Sets OUT to TRUE when PREFIX holds a build made from STAMP.
function(corvalen_prefix_is_current prefix stamp out)
  set(have "")
  if(EXISTS ${prefix}/.built)
    file(READ ${prefix}/.built have)
  endif()
  if(have STREQUAL stamp)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fetches PACKAGE=VERSION's source, checked against the .dsc's SHA256, into DEST.
function(corvalen_fetch_debian_source package version dsc_sha256 dest)
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/debian-source.sh ${package} ${version} ${dsc_sha256} ${dest}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fetching Debian's ${package} source failed")
  endif()
endfunction()

# Sets OUT to the parallel jobs of a third-party build: $JOBS, or 2.
function(corvalen_build_jobs out)
  set(jobs $ENV{JOBS})
  if(NOT jobs)
    set(jobs 2)
  endif()
  set(${out} ${jobs} PARENT_SCOPE)
endfunction()
