# Runs the include check on small source trees, one include each, and compares what it says with
# what it must say: the check's refusals are what keep a platform file from reaching the
# application by a path the include folders do not govern.
# cmake -DCHECK=<cmake/check-includes.cmake> -DWORK=<folder> -P check_includes_test.cmake
cmake_minimum_required(VERSION 3.25)

# file | include line | the problem it must report, or "" when the include is fine
set(cases
    "platform/web/site.cpp|#include \"platform/web/routes.h\"|"
    "agent/command.cpp|#include \"platform/svc/service.h\"|"
    "setup/zip_install.cpp|#include <platform/error.h>|"
    "main.cpp|#include \"agent/command.h\"|"
    "platform/sys/files/path.h|#include <vector>|"
    "platform/sys/files/path.h|#include \"../../../agent/runtime_dir.h\"|src/platform/sys/files/path.h: ../../../agent/runtime_dir.h: a path through \"..\" walks round the layers"
    "platform/web/site.cpp|  #  include \"platform/web/../../agent/x.h\"|src/platform/web/site.cpp: platform/web/../../agent/x.h: a path through \"..\" walks round the layers"
    "setup/action_data.cpp|#include \"..\\agent\\x.h\"|src/setup/action_data.cpp: ..\\agent\\x.h: a path through \"..\" walks round the layers"
    "agent/addresses.cpp|#include \"../platform/error.h\"|src/agent/addresses.cpp: ../platform/error.h: a path through \"..\" walks round the layers"
    "platform/log/logger.cpp|#include \"agent/runtime_dir.h\"|src/platform/log/logger.cpp: agent/runtime_dir.h: the platform layer must not see agent/"
    "platform/log/logger.cpp|#include <setup/install_settings.h>|src/platform/log/logger.cpp: setup/install_settings.h: the platform layer must not see setup/"
    "agent/identity.cpp|#include \"setup/zip_install.h\"|src/agent/identity.cpp: setup/zip_install.h: the agent layer must not see setup/"
    "setup/zip_install.cpp|#include \"agent/runtime_dir.h\"|src/setup/zip_install.cpp: agent/runtime_dir.h: the setup layer must not see agent/"
    "main.cpp|#include \"setup/zip_install.h\"|src/main.cpp: setup/zip_install.h: the main layer must not see setup/")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 line)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 2)
    list(GET fields 2 expected)
  endif()
  set(tree ${WORK}/case-${index})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/src/${file} "// a file of the tree\n${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree}/src -P ${CHECK} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      string(APPEND failures "${file} with ${line}: refused, but it is fine:\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "${file} with ${line}: passed, but it must be refused\n")
  else()
    string(FIND "${said}" "${expected}" found)
    if(found EQUAL -1)
      string(APPEND failures "${file} with ${line}: refused without \"${expected}\":\n${output}\n")
    endif()
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH cases count)
message(STATUS "${count} include cases judged as they must be")
