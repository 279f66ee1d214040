# Builds brindle-<version>-x64.msi with wixl from the Windows build tree: installs the tree into a
# staging folder (stripped), optionally puts another brindle.exe in place of the tree's own (the
# upgrade test's next version), signs the program files when a certificate is set, runs wixl and
# signs the MSI.
#
#   cmake -DBUILD_DIR=<tree> -DACTIONS_DLL=<dll> -DVERSION=<x.y.z> -DOUTPUT=<msi>
#         [-DEXE=<exe> -DSTRIP=<strip>] [-DSIGN=ON] -P make-msi.cmake
#
# The views are listed from the staged folder, so a new template needs no change here; their
# component GUIDs come from their paths and stay the same from one version to the next.
cmake_minimum_required(VERSION 3.25)
foreach(required BUILD_DIR ACTIONS_DLL VERSION OUTPUT)
  if(NOT ${required})
    message(FATAL_ERROR "make-msi.cmake: ${required} is not set")
  endif()
endforeach()
find_program(WIXL wixl)
if(NOT WIXL)
  message(FATAL_ERROR "make-msi.cmake: wixl not found (scripts/install-deps installs it)")
endif()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(output_name ${OUTPUT} NAME_WLE)
set(work_dir ${output_dir}/${output_name}.wixl)
set(STAGE_DIR ${work_dir}/stage)
file(REMOVE_RECURSE ${work_dir})
file(MAKE_DIRECTORY ${work_dir})

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make-msi.cmake: ${what} failed (${status}): ${out}${err}")
  endif()
endfunction()

run_or_fail("staging" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE_DIR} --strip)
if(EXE)
  file(COPY_FILE ${EXE} ${STAGE_DIR}/brindle.exe)
  run_or_fail("strip" ${STRIP} ${STAGE_DIR}/brindle.exe)
endif()
if(SIGN)
  # The program and the actions DLL are signed before they go into the MSI, the MSI after.
  include(${CMAKE_CURRENT_LIST_DIR}/../sign.cmake)
  brindle_sign_file(${STAGE_DIR}/brindle.exe "Brindle access-control agent")
endif()
# wixl takes the files' paths relative to the .wxs file.
file(COPY_FILE ${ACTIONS_DLL} ${work_dir}/brindle-msi-actions.dll)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/brindle.wxs ${work_dir}/brindle.wxs)
if(SIGN)
  brindle_sign_file(${work_dir}/brindle-msi-actions.dll "Brindle installer actions")
endif()

# An identifier wixl accepts, unique for each path.
function(wix_id prefix path out)
  string(MAKE_C_IDENTIFIER "${path}" id)
  string(MD5 hash "${path}")
  string(SUBSTRING ${hash} 0 8 hash)
  set(${out} "${prefix}_${id}_${hash}" PARENT_SCOPE)
endfunction()

# The views as nested Directory elements, one component per file.
set(directories "")
set(refs "")
function(add_views_of relative indent)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${STAGE_DIR}/views/${relative} ${STAGE_DIR}/views/${relative}*)
  list(SORT entries)
  foreach(entry ${entries})
    set(path ${relative}${entry})
    if(IS_DIRECTORY ${STAGE_DIR}/views/${path})
      wix_id(ViewsDir ${path} dir_id)
      string(APPEND directories "${indent}<Directory Id=\"${dir_id}\" Name=\"${entry}\">\n")
      add_views_of(${path}/ "${indent}  ")
      string(APPEND directories "${indent}</Directory>\n")
    else()
      wix_id(View ${path} id)
      string(APPEND directories "${indent}<Component Id=\"${id}\" Guid=\"*\" Win64=\"yes\">"
             "<File Id=\"${id}\" Source=\"stage/views/${path}\" KeyPath=\"yes\"/></Component>\n")
      string(APPEND refs "  <ComponentRef Id=\"${id}\"/>\n")
    endif()
  endforeach()
  set(directories "${directories}" PARENT_SCOPE)
  set(refs "${refs}" PARENT_SCOPE)
endfunction()
if(NOT IS_DIRECTORY ${STAGE_DIR}/views)
  message(FATAL_ERROR "make-msi.cmake: ${STAGE_DIR}/views is missing")
endif()
add_views_of("" "    ")
file(WRITE ${work_dir}/views.wxi
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Include>\n  <Directory Id=\"ViewsDir\" Name=\"views\">\n"
     "${directories}  </Directory>\n</Include>\n")
file(WRITE ${work_dir}/views-refs.wxi "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Include>\n${refs}</Include>\n")

execute_process(
  COMMAND ${WIXL} --arch x64
          -D Version=${VERSION} --includedir ${work_dir} -o ${OUTPUT}.tmp ${work_dir}/brindle.wxs
  WORKING_DIRECTORY ${work_dir}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
# wixl warns about attributes it does not know through GLib; anything else is worth showing.
string(REGEX REPLACE "[^\n]*GLib-GObject-WARNING[^\n]*\n?" "" errors "${errors}")
string(STRIP "${errors}" errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed (${status}): ${errors}")
elseif(errors)
  message(WARNING "wixl: ${errors}")
endif()
# The settings must reach the installation steps also when a user who is not an administrator
# starts an elevated install: list them as secure. wixl writes this property itself and takes no
# value for it, so msibuild (msitools) adds them afterwards.
find_program(MSIBUILD msibuild)
if(NOT MSIBUILD)
  message(FATAL_ERROR "make-msi.cmake: msibuild not found (scripts/install-deps installs msitools)")
endif()
# (Called directly: the quoted query would be split at its semicolons when passed on as a list.)
execute_process(
  COMMAND ${MSIBUILD} ${OUTPUT}.tmp -q
          "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;MCADDR;MCSECRET;MCAPI;MEMO;HTTPPORT' WHERE `Property` = 'SecureCustomProperties'"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make-msi.cmake: msibuild failed (${status}): ${errors}")
endif()
if(SIGN)
  brindle_sign_file(${OUTPUT}.tmp "Brindle access-control agent")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE_RECURSE ${work_dir})
