# CPack runs this once the zip's files are staged and stripped, before brindle.exe is signed
# (packaging/sign-staged.cmake) and packed: the staged bill of materials, BUILD-INFO.txt and
# THIRD-PARTY-NOTICES.txt are the MSI's, which `cmake --install` installs and which also list the
# installer's actions DLL; the zip gets its own, with the checksums of the brindle.exe staged beside
# them. CPACK_BRINDLE_SBOM_STAGE_COMMAND is the command that writes them (packaging/sbom/sbom.cmake).
file(GLOB_RECURSE staged_programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/brindle.exe")
if(NOT staged_programs)
  message(FATAL_ERROR "brindle: no brindle.exe staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(program IN LISTS staged_programs)
  get_filename_component(folder "${program}" DIRECTORY)
  execute_process(COMMAND ${CPACK_BRINDLE_SBOM_STAGE_COMMAND} zip "${folder}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brindle: the zip's bill of materials could not be written into ${folder}")
  endif()
endforeach()
