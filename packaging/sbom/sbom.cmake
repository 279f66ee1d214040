# The bill of materials (brindle.spdx.json, SPDX 2.3), BUILD-INFO.txt and THIRD-PARTY-NOTICES.txt of
# the packages, made on every build by packaging/sbom/generate.py from what the build used: the
# headers the program's objects included, the archives the linker took (the link maps that the
# programs' link options write) and the shared libraries the program needs, each mapped to its
# Debian package. The generator returns at once when nothing it reads changed, and rewrites only
# files whose text changed, so the packages' inputs keep their times.
#
# Sets, for the packaging section:
#   BRINDLE_SBOM_TARGET     the target that makes the files
#   BRINDLE_SBOM_FILES      the three files the packages install beside the program (Linux: the
#                           tarball's and the Debian package's; Windows: the MSI's)
#   BRINDLE_SBOM_STAGE_COMMAND        the command that writes a package's three files into its
#                                     staging folder, with the checksums of the programs staged there
#                                     (arguments: the document's name, zip, msi or linux, and the folder)
#   BRINDLE_SBOM_INPUTS     what the generator reads (generate.py INPUTS --stage DOCUMENT FOLDER)
#   BRINDLE_SBOM_INSTALLED_DOCUMENT   the document that install() installs: msi or linux (the zip gets
#                                     its own through packaging/sbom/stage-zip-files.cmake)
include_guard(GLOBAL)

# BRINDLE_PYTHON3 (root CMakeLists.txt) runs the generator: Python 3.11 or later, its standard
# library only.
set(BRINDLE_SBOM_TARGET brindle_bill_of_materials)
set(brindle_sbom_dir ${CMAKE_BINARY_DIR}/sbom)
set(brindle_sbom_names brindle.spdx.json BUILD-INFO.txt THIRD-PARTY-NOTICES.txt)

function(brindle_sbom_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# One program's description: its file in the tree and in the package, its link map, whether the
# packages strip it, a comment for the bill, and the static libraries of this tree that it links
# (their objects are the program's own code; anything else from this tree is an error).
function(brindle_sbom_program out target link_map strip comment)
  brindle_sbom_json_string(comment_json "${comment}")
  set(archives "")
  foreach(library IN LISTS ARGN)
    if(archives)
      string(APPEND archives ", ")
    endif()
    string(APPEND archives "{\"file\": \"$<TARGET_FILE:${library}>\", \"objects\": \"$<TARGET_OBJECTS:${library}>\"}")
  endforeach()
  set(${out} "{\"package_name\": \"$<TARGET_FILE_NAME:${target}>\", \"file\": \"$<TARGET_FILE:${target}>\",
    \"link_map\": \"${link_map}\", \"strip\": ${strip}, \"comment\": ${comment_json},
    \"objects\": \"$<TARGET_OBJECTS:${target}>\", \"archives\": [${archives}]}" PARENT_SCOPE)
endfunction()

function(brindle_sbom_document out folder name programs windows_text comment)
  brindle_sbom_json_string(comment_json "${comment}")
  list(TRANSFORM programs PREPEND "\"")
  list(TRANSFORM programs APPEND "\"")
  list(JOIN programs ", " programs)
  set(${out} "{\"folder\": \"${folder}\", \"name\": \"${name}\", \"programs\": [${programs}],
    \"windows_text\": ${windows_text}, \"comment\": ${comment_json}}" PARENT_SCOPE)
endfunction()

# The link maps: root CMakeLists.txt and src/setup/CMakeLists.txt give the link options that write them.
set(brindle_map ${CMAKE_BINARY_DIR}/brindle.map)
set(brindle_actions_map ${CMAKE_BINARY_DIR}/src/setup/brindle-msi-actions.map)
string(TOUPPER "${CMAKE_BUILD_TYPE}" brindle_build_type)
set(brindle_sbom_flags CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${brindle_build_type} CMAKE_EXE_LINKER_FLAGS
    CMAKE_EXE_LINKER_FLAGS_${brindle_build_type})
get_filename_component(brindle_strip_name ${CMAKE_STRIP} NAME)
set(brindle_package ${PROJECT_NAME}-${PROJECT_VERSION})
set(brindle_stripped "the program as the packages carry it: stripped (${brindle_strip_name}, with no options)")
if(WIN32)
  string(CONCAT comment "${brindle_stripped} and unsigned; a release signs it after that, and "
         "osslsigncode remove-signature gives back these bytes")
  brindle_sbom_program(program brindle ${brindle_map} true "${comment}" brindle_agent brindle_platform brindle_fmt)
  string(CONCAT comment "the installer's custom actions, in the MSI's Binary table (MsiActions), not installed; "
         "stripped by the linker (-s) and unsigned")
  brindle_sbom_program(actions brindle_msi_actions ${brindle_actions_map} false "${comment}"
                       brindle_setup brindle_platform brindle_fmt)
  set(binaries "${program}, ${actions}")
  list(APPEND brindle_sbom_flags CMAKE_SHARED_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS_${brindle_build_type})
  brindle_sbom_document(zip_document zip ${brindle_package}-windows-x64 "brindle.exe" true
    "Brindle for Windows x64, as the zip package ${brindle_package}-windows-x64.zip carries it")
  brindle_sbom_document(msi_document msi ${brindle_package}-x64.msi "brindle.exe;brindle-msi-actions.dll" true
    "Brindle for Windows x64, as the installer ${brindle_package}-x64.msi carries it")
  set(documents "${zip_document}, ${msi_document}")
  set(brindle_sbom_folders zip msi)
  set(BRINDLE_SBOM_INSTALLED_DOCUMENT msi)
else()
  brindle_sbom_program(program brindle ${brindle_map} true "${brindle_stripped}" brindle_agent brindle_platform)
  set(binaries "${program}")
  string(CONCAT comment "Brindle for Linux x86-64, as the tarball ${brindle_package}-linux-x86_64.tar.gz and the "
         "Debian package ${PROJECT_NAME}_${PROJECT_VERSION}_amd64.deb (in /opt/brindle) carry it")
  brindle_sbom_document(linux_document linux ${brindle_package}-linux-x86_64 "brindle" false "${comment}")
  set(documents "${linux_document}")
  set(brindle_sbom_folders linux)
  set(BRINDLE_SBOM_INSTALLED_DOCUMENT linux)
endif()

set(flags_json "")
foreach(flag IN LISTS brindle_sbom_flags)
  brindle_sbom_json_string(value "${${flag}}")
  if(flags_json)
    string(APPEND flags_json ", ")
  endif()
  string(APPEND flags_json "\"${flag}\": ${value}")
endforeach()
foreach(variable CMAKE_CXX_COMPILER CMAKE_STRIP CMAKE_OBJDUMP CMAKE_MAKE_PROGRAM CMAKE_GENERATOR CMAKE_BUILD_TYPE
                 CMAKE_SOURCE_DIR CMAKE_BINARY_DIR brindle_sbom_dir)
  brindle_sbom_json_string(${variable}_json "${${variable}}")
endforeach()
file(GENERATE OUTPUT ${brindle_sbom_dir}/inputs.json CONTENT "{
  \"project\": {\"name\": \"${PROJECT_NAME}\", \"version\": \"${PROJECT_VERSION}\", \"supplier\": \"Oakmere\"},
  \"version\": \"${PROJECT_VERSION}\",
  \"source_date_epoch\": ${BRINDLE_SOURCE_DATE_EPOCH},
  \"source_date_epoch_origin\": \"${BRINDLE_SOURCE_DATE_EPOCH_ORIGIN}\",
  \"source_dir\": ${CMAKE_SOURCE_DIR_json},
  \"build_dir\": ${CMAKE_BINARY_DIR_json},
  \"output_dir\": ${brindle_sbom_dir_json},
  \"tools\": {\"cxx_compiler\": ${CMAKE_CXX_COMPILER_json}, \"strip\": ${CMAKE_STRIP_json},
            \"objdump\": ${CMAKE_OBJDUMP_json}, \"make_program\": ${CMAKE_MAKE_PROGRAM_json},
            \"generator\": ${CMAKE_GENERATOR_json}, \"build_type\": ${CMAKE_BUILD_TYPE_json},
            \"cmake_version\": \"${CMAKE_VERSION}\"},
  \"flags\": {${flags_json}},
  \"binaries\": [${binaries}],
  \"documents\": [${documents}]
}
")

set(brindle_sbom_outputs "")
foreach(folder IN LISTS brindle_sbom_folders)
  foreach(name IN LISTS brindle_sbom_names)
    list(APPEND brindle_sbom_outputs ${brindle_sbom_dir}/${folder}/${name})
  endforeach()
endforeach()
add_custom_target(${BRINDLE_SBOM_TARGET} ALL
  COMMAND ${BRINDLE_PYTHON3} ${CMAKE_SOURCE_DIR}/packaging/sbom/generate.py ${brindle_sbom_dir}/inputs.json
  BYPRODUCTS ${brindle_sbom_outputs} ${brindle_sbom_dir}/inputs.sha256 ${brindle_sbom_dir}/model.json
  COMMENT "Checking the bill of materials, build information and third-party notices of the packages"
  VERBATIM)
add_dependencies(${BRINDLE_SBOM_TARGET} brindle)
if(WIN32)
  add_dependencies(${BRINDLE_SBOM_TARGET} brindle_msi_actions)
endif()
set(BRINDLE_SBOM_FILES "")
foreach(name IN LISTS brindle_sbom_names)
  list(APPEND BRINDLE_SBOM_FILES ${brindle_sbom_dir}/${BRINDLE_SBOM_INSTALLED_DOCUMENT}/${name})
endforeach()
set(BRINDLE_SBOM_INPUTS ${brindle_sbom_dir}/inputs.json)
set(BRINDLE_SBOM_STAGE_COMMAND ${BRINDLE_PYTHON3} ${CMAKE_SOURCE_DIR}/packaging/sbom/generate.py
    ${BRINDLE_SBOM_INPUTS} --stage)
