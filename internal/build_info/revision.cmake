# Run at every build: writes OUT from build_info.cpp.in with VERSION and the checkout's
# revision. configure_file leaves OUT untouched when its text would not change, so an
# unchanged revision rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P revision.cmake
set(REVISION "")
find_program(GIT git)
if(GIT)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel --short=7 HEAD
    OUTPUT_VARIABLE lines
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" lines "${lines}")
  list(LENGTH lines count)
  if(status EQUAL 0 AND count EQUAL 2)
    list(GET lines 0 top)
    list(GET lines 1 revision)
    file(REAL_PATH ${SOURCE_DIR} source)
    file(REAL_PATH ${top} top)
  endif()
  # Only this tree's own commit id goes into the source: a tree unpacked inside some other
  # checkout is not one.
  if(status EQUAL 0 AND count EQUAL 2 AND top STREQUAL source AND revision MATCHES "^[0-9a-f]+$")
    set(REVISION ${revision})
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in ${OUT} @ONLY)
