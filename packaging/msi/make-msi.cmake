# Builds brindle-<version>-x64.msi with wixl from the Windows build tree: installs the tree into a
# staging folder (stripped), optionally puts another brindle.exe in place of the tree's own (the
# upgrade test's next version), signs the program files when a certificate is set, runs wixl and
# signs the MSI.
#
#   cmake -DBUILD_DIR=<tree> -DACTIONS_DLL=<dll> -DVERSION=<x.y.z> -DOUTPUT=<msi>
#         -DSOURCE_DATE_EPOCH=<seconds> [-DEXE=<exe> -DSTRIP=<strip> [-DPYTHON=<python3>
#         -DSBOM_INPUTS=<inputs.json>]] [-DSIGN=ON] -P make-msi.cmake
#
# The same inputs give the same MSI, byte for byte: every file in it and the database's own times
# carry SOURCE_DATE_EPOCH, and its codes are derived, not drawn at random (see below).
#
# The views are listed from the staged folder, so a new template needs no change here; their
# component GUIDs come from their paths and stay the same from one version to the next.
cmake_minimum_required(VERSION 3.25)
foreach(required BUILD_DIR ACTIONS_DLL VERSION OUTPUT SOURCE_DATE_EPOCH)
  if(NOT ${required})
    message(FATAL_ERROR "make-msi.cmake: ${required} is not set")
  endif()
endforeach()
find_program(WIXL wixl)
if(NOT WIXL)
  message(FATAL_ERROR "make-msi.cmake: wixl not found (scripts/install-deps installs it)")
endif()
# wixl and msibuild write the time they run into the summary information and read no
# SOURCE_DATE_EPOCH, so they run with their clock stopped at it: libfaketime, preloaded (its
# faketime wrapper cannot run twice at once).
file(GLOB libfaketime /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1)
if(NOT libfaketime)
  message(FATAL_ERROR "make-msi.cmake: libfaketime.so.1 not found (scripts/install-deps installs faketime)")
endif()
list(GET libfaketime 0 libfaketime)
# strip stamps the PE header with SOURCE_DATE_EPOCH; the cabinet keeps its files' times as local
# times.
set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC)
string(TIMESTAMP frozen_time "%Y-%m-%d %H:%M:%S" UTC)
set(frozen_clock ${CMAKE_COMMAND} -E env LD_PRELOAD=${libfaketime} "FAKETIME=${frozen_time}")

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
  # The bill of materials the staging wrote names the tree's own program: again, for this one.
  if(SBOM_INPUTS)
    run_or_fail("the bill of materials" ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../sbom/generate.py ${SBOM_INPUTS}
                --stage msi ${STAGE_DIR})
  endif()
endif()
if(SIGN)
  # The program and the actions DLL are signed before they go into the MSI, the MSI after.
  include(${CMAKE_CURRENT_LIST_DIR}/../sign.cmake)
  brindle_sign_file(${STAGE_DIR}/brindle.exe "Brindle access-control agent")
endif()
# wixl takes the files' paths, and the included .wxi files, relative to the .wxs file. (Given as an
# include folder, a path with Chinese characters makes it fail.)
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

# Every file the cabinet holds carries the one time, whatever the checkout gave it.
file(GLOB_RECURSE packed_files LIST_DIRECTORIES true ${work_dir}/*)
list(SORT packed_files)
run_or_fail("stamping the files" touch --no-dereference --date=@${SOURCE_DATE_EPOCH} ${packed_files})

# The codes Windows Installer tells packages and products apart by. The product code is derived
# from the upgrade code and the version: one per version, so that a major upgrade sees a new
# product and a rebuild of the same version is the same product. The package code must differ for
# every MSI whose bytes differ (the installer caches packages by it): it is derived from all that
# goes into the database, the files, the sources that describe it and this script, so the same
# inputs give the same code and any change a new one.
file(READ ${work_dir}/brindle.wxs wxs_text)
if(NOT wxs_text MATCHES "UpgradeCode=\"([0-9A-F-]+)\"")
  message(FATAL_ERROR "make-msi.cmake: no UpgradeCode in brindle.wxs")
endif()
set(upgrade_code ${CMAKE_MATCH_1})
string(UUID product_code NAMESPACE ${upgrade_code} NAME "product ${VERSION}" TYPE SHA1 UPPER)
set(content "version ${VERSION}\n")
foreach(path IN LISTS packed_files ITEMS ${CMAKE_CURRENT_LIST_FILE})
  if(NOT IS_DIRECTORY ${path})
    file(SHA256 ${path} hash)
    file(RELATIVE_PATH name ${work_dir} ${path})
    string(APPEND content "${hash} ${name}\n")
  endif()
endforeach()
string(UUID package_code NAMESPACE ${upgrade_code} NAME "package ${content}" TYPE SHA1 UPPER)

execute_process(
  COMMAND ${frozen_clock} ${WIXL} --arch x64 -D Version=${VERSION} -D ProductCode=${product_code} -o ${OUTPUT}.tmp ${work_dir}/brindle.wxs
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
# What wixl drops or cannot say is added to the built database with msibuild (msitools).
find_program(MSIBUILD msibuild)
if(NOT MSIBUILD)
  message(FATAL_ERROR "make-msi.cmake: msibuild not found (scripts/install-deps installs msitools)")
endif()
function(msi_query query_variable)
  # The query is passed by name: a value with semicolons would be split as a list on the way.
  execute_process(COMMAND ${frozen_clock} ${MSIBUILD} ${OUTPUT}.tmp -q "${${query_variable}}" RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make-msi.cmake: msibuild failed (${status}) on ${${query_variable}}: ${errors}")
  endif()
endfunction()
function(msi_import table text)
  file(WRITE ${work_dir}/${table}.idt "${text}")
  run_or_fail("importing ${table}" ${frozen_clock} ${MSIBUILD} ${OUTPUT}.tmp -i ${work_dir}/${table}.idt)
endfunction()

# The settings must reach the installation steps also when a user who is not an administrator
# starts an elevated install: list them as secure. wixl writes this property itself and takes no
# value for it.
set(query "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;MCADDR;MCSECRET;MCAPI;MEMO;HTTPPORT;HTTPADDR;RESETFROM' WHERE `Property` = 'SecureCustomProperties'")
msi_query(query)

# The service's description is Chinese: the database's text is kept in code page 936, which holds
# it, and the installer turns it into UTF-16 from there whatever the PC's own code page.
msi_import(_ForceCodepage "\r\n\r\n936\t_ForceCodepage\r\n")
set(query "UPDATE `ServiceInstall` SET `Description` = '青岚竹影访问控制小工具' WHERE `ServiceInstall` = 'BrindleService'")
msi_query(query)
# The downgrade refusal is Chinese too: wixl leaves its row empty, so it is taken from the .wxs.
if(NOT wxs_text MATCHES "DowngradeErrorMessage=\"([^\"']+)\"")
  message(FATAL_ERROR "make-msi.cmake: no DowngradeErrorMessage without quotes in brindle.wxs")
endif()
set(query "UPDATE `LaunchCondition` SET `Description` = '${CMAKE_MATCH_1}' WHERE `Condition` = 'NOT WIX_DOWNGRADE_DETECTED'")
msi_query(query)

# The event-log source: EventMessageFile is an expandable string ("#%"), and the key goes with
# the component ("-").
set(event_log_key [[System\CurrentControlSet\Services\EventLog\Application\Brindle\]])
set(query "UPDATE `Registry` SET `Value` = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE `Name` = 'EventMessageFile'")
msi_query(query)
set(query "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ('EventLogSourceKey', 2, '${event_log_key}', '-', 'EventLogSource')")
msi_query(query)

# A rollback action: in the installation script (1024), run only on rollback (256), as LocalSystem
# (2048), its result ignored (64), from a DLL in the Binary table (1).
set(query "UPDATE `CustomAction` SET `Type` = 3393 WHERE `Action` = 'RestoreZipService'")
msi_query(query)

# brindle.exe carries its version, so that an upgrade compares versions, not hashes.
set(query "UPDATE `File` SET `Version` = '${VERSION}.0', `Language` = '0' WHERE `File` = 'BrindleExe'")
msi_query(query)
find_program(MSIINFO msiinfo REQUIRED)
execute_process(COMMAND ${MSIINFO} tables ${OUTPUT}.tmp OUTPUT_VARIABLE tables)
if(tables MATCHES "MsiFileHash")
  set(query "DELETE FROM `MsiFileHash` WHERE `File_` = 'BrindleExe'")
  msi_query(query)
endif()

# The installation folder runs a LocalSystem service: SYSTEM and administrators may change it,
# users may read and run it, and nothing is inherited from the folder above (C:\ lets every
# authenticated user change what is made in it). conf\ gets stricter rights from WriteSettings.
msi_import(MsiLockPermissionsEx
  "MsiLockPermissionsEx\tLockObject\tTable\tSDDLText\tCondition\r\ns72\ts72\ts32\ts0\tS255\r\nMsiLockPermissionsEx\tMsiLockPermissionsEx\r\nInstallFolder\tINSTALLDIR\tCreateFolder\tD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)\t\r\n")
# wixl draws the package code at random and takes none from the .wxs: it is set here, with the
# summary's other fields as wixl wrote them.
execute_process(COMMAND ${MSIINFO} suminfo ${OUTPUT}.tmp OUTPUT_VARIABLE summary RESULT_VARIABLE status)
foreach(field Subject Author Template)
  if(NOT status EQUAL 0 OR NOT summary MATCHES "\n${field}: ([^\n]*)")
    message(FATAL_ERROR "make-msi.cmake: no ${field} in the summary information: ${summary}")
  endif()
  set(summary_${field} "${CMAKE_MATCH_1}")
endforeach()
# Each field quoted: the template ("x64;1033") would be split as a list otherwise.
execute_process(COMMAND ${frozen_clock} ${MSIBUILD} ${OUTPUT}.tmp -s "${summary_Subject}" "${summary_Author}"
                        "${summary_Template}" "{${package_code}}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make-msi.cmake: setting the package code failed (${status}): ${errors}")
endif()
if(SIGN)
  brindle_sign_file(${OUTPUT}.tmp "Brindle access-control agent")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE_RECURSE ${work_dir})
