# CPack runs this once the files of a Windows package are staged (and stripped: signing before
# that would leave a broken signature) and before it packs them: it signs the staged brindle.exe
# in place, so the package holds the signed program. Without BRINDLE_SIGN_PFX it signs nothing and
# says so in one line. See sign.cmake for the variables.
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)

brindle_report_unsigned()
# At the top of the staging folder, or under a component's folder should the package have them.
file(GLOB_RECURSE staged_programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/brindle.exe")
if(NOT staged_programs)
  message(FATAL_ERROR "brindle: no brindle.exe staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(program IN LISTS staged_programs)
  message(STATUS "brindle: staged program ${program}")
  brindle_sign_file("${program}" "Brindle access-control agent")
endforeach()
