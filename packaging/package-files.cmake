# The operators' files of the packages, made in the build tree at configure time: the guides with the
# version and the page snippet filled in, and the browser policies. On Windows every text file an
# operator opens in Notepad gets a UTF-8 byte order mark and CRLF line ends, as Notepad of Windows 7
# reads a file without the mark in the ANSI code page (GBK) and shows LF-only files as one line; the
# registry files are UTF-16LE with a byte order mark, the form regedit writes, since they hold
# Chinese comments. The sources in the repository are UTF-8 without a byte order mark, LF.

string(ASCII 239 187 191 brindle_utf8_byte_order_mark)

# Writes `content` to `path` unless the file already holds it, so that an unchanged file keeps its
# time and what depends on it is not made again. Compared in hexadecimal: file(READ) would give CRLF
# as LF and miss a change of line ends.
function(brindle_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} existing HEX)
    string(HEX "${content}" wanted)
    if(existing STREQUAL wanted)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# The text of `source` as the packages carry it: with @VARIABLE@ filled in (CONFIGURE), with CRLF line
# ends (CRLF), and with a UTF-8 byte order mark (BYTE_ORDER_MARK).
function(brindle_package_text source output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "CONFIGURE;CRLF;BYTE_ORDER_MARK" "" "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  # file(READ) gives LF line ends, whatever the checkout has.
  file(READ ${source} text)
  string(FIND "${text}" "${brindle_utf8_byte_order_mark}" byte_order_mark_at)
  if(byte_order_mark_at EQUAL 0)
    message(FATAL_ERROR "${source} must not start with a byte order mark (the build adds one where it belongs)")
  endif()
  if(arg_CONFIGURE)
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  if(arg_CRLF)
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  if(arg_BYTE_ORDER_MARK)
    set(text "${brindle_utf8_byte_order_mark}${text}")
  endif()
  brindle_write_if_changed(${output} "${text}")
endfunction()

# A registry file for regedit and `reg import` from its UTF-8 source: UTF-16LE with a byte order mark,
# CRLF line ends. CMake strings cannot hold the NUL bytes of UTF-16, so iconv writes the file.
function(brindle_registry_file source output)
  find_program(BRINDLE_ICONV iconv REQUIRED)
  get_filename_component(name ${output} NAME)
  set(utf8 ${CMAKE_BINARY_DIR}/package-utf8/${name})
  brindle_package_text(${source} ${utf8} CRLF BYTE_ORDER_MARK)
  get_filename_component(folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${BRINDLE_ICONV} -f UTF-8 -t UTF-16LE INPUT_FILE ${utf8} OUTPUT_FILE ${output}.tmp
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "iconv could not convert ${source} to UTF-16LE: ${errors}")
  endif()
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.tmp)
endfunction()
