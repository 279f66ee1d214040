# Reproducible builds: the same commit gives the same program and packages, byte for byte, whatever
# the folder it is built in and whatever the day.
#
# BRINDLE_SOURCE_DATE_EPOCH is the one time every stamp carries (the PE header, archive entries, the
# MSI's summary and streams, the bill of materials): SOURCE_DATE_EPOCH from the environment when set,
# else the time of the commit being built, else 0 for a tree with neither.
find_package(Git QUIET)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(BRINDLE_SOURCE_DATE_EPOCH_ORIGIN "SOURCE_DATE_EPOCH as the build was configured")
else()
  set(BRINDLE_SOURCE_DATE_EPOCH_ORIGIN "the time of the commit")
  set(source_date_epoch "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE git_status)
    if(NOT git_status EQUAL 0)
      set(source_date_epoch "")
    endif()
  endif()
  if(source_date_epoch STREQUAL "")
    message(STATUS "brindle: no SOURCE_DATE_EPOCH and no commit to take it from: stamps carry 0")
    set(source_date_epoch 0)
    set(BRINDLE_SOURCE_DATE_EPOCH_ORIGIN "no SOURCE_DATE_EPOCH and no commit")
  endif()
endif()
if(NOT source_date_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not \"${source_date_epoch}\"")
endif()
set(BRINDLE_SOURCE_DATE_EPOCH ${source_date_epoch})
# A new commit changes the time: configure again whenever HEAD moves (its log grows each time).
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --absolute-git-dir
                  OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_dir AND EXISTS ${git_dir}/logs/HEAD)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
  endif()
endif()

# No folder's name in what the compiler writes (source positions, debug information, and so the
# build id computed over it): the source folder becomes ".", the build folder "build". GCC matches
# these as plain text prefixes and the last matching option wins, so the build folder's comes after
# the source folder's (the presets' build folders lie inside it). A build folder elsewhere also gets
# the forms that end in "/": one whose name begins with the other's (src and src-build, or b and
# brindle) would otherwise be taken for it.
set(prefix_maps -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
string(FIND "${CMAKE_BINARY_DIR}/" "${CMAKE_SOURCE_DIR}/" build_in_source)
if(NOT build_in_source EQUAL 0)
  list(APPEND prefix_maps -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=./ -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
endif()
add_compile_options(${prefix_maps})

# The MinGW linker, and strip, which writes the PE header anew, stamp that header with
# SOURCE_DATE_EPOCH when it is set and with the current time otherwise. So the links run with it
# set, and CMAKE_STRIP, which `cmake --install --strip` (and so cpack and the MSI's build) runs on
# its own, is a wrapper that sets it.
if(WIN32)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${BRINDLE_SOURCE_DATE_EPOCH})
  if(NOT DEFINED BRINDLE_PLAIN_STRIP)
    set(BRINDLE_PLAIN_STRIP ${CMAKE_STRIP} CACHE INTERNAL "The toolchain's strip, which the wrapper runs")
  endif()
  set(stamped_strip ${CMAKE_BINARY_DIR}/strip-with-source-date)
  file(CONFIGURE OUTPUT ${stamped_strip}
       CONTENT "#!/bin/sh\nSOURCE_DATE_EPOCH=${BRINDLE_SOURCE_DATE_EPOCH} exec '${BRINDLE_PLAIN_STRIP}' \"$@\"\n")
  file(CHMOD ${stamped_strip} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(CMAKE_STRIP ${stamped_strip} CACHE FILEPATH "strip, stamping the PE header with SOURCE_DATE_EPOCH" FORCE)
endif()

# Folders that `cmake --install` (and so cpack) makes get these rights whatever the umask of the
# one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
