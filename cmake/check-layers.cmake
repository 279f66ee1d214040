# Checks that a library's include folders keep the layers apart: with them, a header of the
# library's own folder compiles and a header of a layer it must not see is not found.
# cmake -DCOMPILER=... -DSTANDARD=-std=c++23 -DOPTIONS="..." -DINCLUDES="a;b" -DOWN=platform/text/ascii.h
#       -DFORBIDDEN=agent/runtime_dir.h -DWORK=<folder> -P check-layers.cmake
# STANDARD is the compiler's own spelling of the language level (clang 16 says -std=c++2b), OPTIONS
# the library's compile options, so the header compiles as in the library's build.
foreach(variable COMPILER STANDARD INCLUDES OWN FORBIDDEN WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(flags ${STANDARD} ${OPTIONS} -fsyntax-only)
foreach(folder IN LISTS INCLUDES)
  list(APPEND flags -I${folder})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile header result_variable output_variable)
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORK}/${name}.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${WORK}/${name}.cpp RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_variable} ${result} PARENT_SCOPE)
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

compile(${OWN} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OWN} does not compile with the include folders ${INCLUDES}:\n${output}")
endif()
compile(${FORBIDDEN} result output)
if(result EQUAL 0)
  message(FATAL_ERROR "${FORBIDDEN} is reachable through the include folders ${INCLUDES}")
endif()
# GCC says "x.h: No such file or directory", clang "'x.h' file not found".
if(NOT output MATCHES "${FORBIDDEN}(: No such file|' file not found)")
  message(FATAL_ERROR "${FORBIDDEN} failed to compile for another reason than not being found:\n${output}")
endif()
message(STATUS "${OWN} compiles; ${FORBIDDEN} is not found")
