# Authenticode signing of the Windows files (brindle.exe, the MSI) with osslsigncode, set by the
# environment of the packaging run:
#   BRINDLE_SIGN_PFX            PKCS#12 file with the code-signing key and certificate (and chain)
#   BRINDLE_SIGN_PASSWORD       its password, if it has one
#   BRINDLE_SIGN_TIMESTAMP_URL  a timestamp server, if the signatures are to outlive the certificate
# Without BRINDLE_SIGN_PFX nothing is signed.
#
# The password reaches osslsigncode through a file in a private temporary folder (mode 0700, made
# by mktemp), removed as soon as osslsigncode is done, so it is on no command line; no message
# shows it, and it is blanked out of osslsigncode's own output should it ever appear there. Only
# the environment carries it: this file reads no cache variable for it.
#
# With include():
#   brindle_sign_file(<file> <description>)  signs <file> in place (description: the program name
#                                            Windows shows in its prompts); nothing without a PFX
#   brindle_report_unsigned()                one line saying the packages are unsigned, when no
#                                            PFX is set: call it once per packaging run
# As a script:
#   cmake -DBRINDLE_SIGN_FILE=<file> [-DBRINDLE_SIGN_DESCRIPTION=<text>] -P packaging/sign.cmake
include_guard(GLOBAL)

function(brindle_report_unsigned)
  if("$ENV{BRINDLE_SIGN_PFX}" STREQUAL "")
    message(NOTICE "brindle: packages are unsigned (set BRINDLE_SIGN_PFX to sign them)")
  endif()
endfunction()

function(brindle_sign_file file description)
  set(pfx "$ENV{BRINDLE_SIGN_PFX}")
  if(pfx STREQUAL "")
    return()
  endif()
  if(NOT EXISTS "${pfx}" OR IS_DIRECTORY "${pfx}")
    message(FATAL_ERROR "brindle: cannot sign ${file}: BRINDLE_SIGN_PFX names ${pfx}, which is not a file")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "brindle: cannot sign ${file}: no such file")
  endif()
  find_program(BRINDLE_OSSLSIGNCODE osslsigncode)
  if(NOT BRINDLE_OSSLSIGNCODE)
    message(FATAL_ERROR "brindle: cannot sign ${file}: osslsigncode not found (scripts/install-deps installs it)")
  endif()

  set(signed "${file}.signed")
  file(REMOVE "${signed}")
  set(command "${BRINDLE_OSSLSIGNCODE}" sign -pkcs12 "${pfx}")
  set(password "$ENV{BRINDLE_SIGN_PASSWORD}")
  set(secret_dir "")
  if(NOT password STREQUAL "")
    execute_process(COMMAND mktemp -d -t brindle-sign.XXXXXXXX
                    OUTPUT_VARIABLE secret_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE made)
    if(NOT made EQUAL 0 OR NOT IS_DIRECTORY "${secret_dir}")
      message(FATAL_ERROR "brindle: cannot sign ${file}: no private temporary folder for the password")
    endif()
    # Written without a line end: osslsigncode takes the file's first line as the password.
    file(WRITE "${secret_dir}/password" "${password}")
    list(APPEND command -readpass "${secret_dir}/password")
  endif()
  list(APPEND command -h sha256 -n "${description}")
  if(NOT "$ENV{BRINDLE_SIGN_TIMESTAMP_URL}" STREQUAL "")
    list(APPEND command -t "$ENV{BRINDLE_SIGN_TIMESTAMP_URL}")
  endif()
  list(APPEND command -in "${file}" -out "${signed}")

  execute_process(COMMAND ${command} INPUT_FILE /dev/null
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT secret_dir STREQUAL "")
    file(REMOVE_RECURSE "${secret_dir}")
  endif()
  if(NOT password STREQUAL "")
    string(FIND "${output}" "${password}" shown)
    if(NOT shown EQUAL -1)
      string(REPLACE "${password}" "(password)" output "${output}")
    endif()
  endif()
  string(STRIP "${output}" output)
  if(NOT status EQUAL 0 OR NOT EXISTS "${signed}")
    file(REMOVE "${signed}")
    message(FATAL_ERROR "brindle: signing ${file} with ${pfx} failed (status ${status}):\n${output}")
  endif()
  file(RENAME "${signed}" "${file}")
  message(STATUS "brindle: signed ${file}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT BRINDLE_SIGN_FILE)
    message(FATAL_ERROR "usage: cmake -DBRINDLE_SIGN_FILE=<file> [-DBRINDLE_SIGN_DESCRIPTION=<text>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  if(NOT DEFINED BRINDLE_SIGN_DESCRIPTION)
    set(BRINDLE_SIGN_DESCRIPTION Brindle)
  endif()
  brindle_report_unsigned()
  brindle_sign_file("${BRINDLE_SIGN_FILE}" "${BRINDLE_SIGN_DESCRIPTION}")
endif()
