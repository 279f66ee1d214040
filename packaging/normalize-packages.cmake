# CPack runs this once it has made a package: the tarball and the zip get their entries sorted by
# name and stamped with SOURCE_DATE_EPOCH (normalize-archive.py), so that the same commit gives the
# same bytes in any folder. The .deb needs nothing: cpack already sorts its entries.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.(tar\\.gz|zip)$")
    execute_process(COMMAND "${CPACK_BRINDLE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/normalize-archive.py" "${package}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "brindle: could not normalize ${package} (${status})")
    endif()
  endif()
endforeach()
