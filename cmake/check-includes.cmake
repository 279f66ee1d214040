# Reads every #include of the sources below src/ and refuses the two ways round the include
# folders: a path with a ".." folder in it (the compiler looks for it beside the including file,
# so it reaches any layer), and a layer that the including file's own must not see.
# cmake -DSOURCE_DIR=<src> [-DSTAMP=<file>] -P check-includes.cmake
# On success it writes STAMP (the build's proof that the check ran on these sources).
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# What each layer may include of the others: the platform sees only itself, the application and
# the installer's steps see the platform, and the entry point sees the application.
set(visible_from_platform platform)
set(visible_from_agent agent platform)
set(visible_from_setup setup platform)
set(visible_from_main agent platform)
set(layers platform agent setup)

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp
     ${SOURCE_DIR}/*.cpp.in)
list(SORT sources)
set(problems "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer ${source})
  if(NOT layer IN_LIST layers)
    set(layer main)
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      continue()
    endif()
    set(included ${CMAKE_MATCH_1})
    string(REPLACE "\\" "/" forward ${included})
    string(REGEX MATCH "^[^/]+" first ${forward})
    if(forward MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND problems "src/${source}: ${included}: a path through \"..\" walks round the layers\n")
    elseif(first IN_LIST layers AND NOT first IN_LIST visible_from_${layer})
      string(APPEND problems "src/${source}: ${included}: the ${layer} layer must not see ${first}/\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that break the layers:\n${problems}")
endif()
if(DEFINED STAMP)
  file(WRITE ${STAMP} "")
endif()
