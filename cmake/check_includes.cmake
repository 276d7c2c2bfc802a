# Run by the build (`cmake -P`) before a module of src/ is compiled, and again whenever one of its
# files changes: an include that climbs out of the folders the module sees ("../web/ctx.h") or
# names a file by its absolute path would get round the floors, which hold a module to the
# headers of the modules it names. Fails the build naming each such include by file and line;
# otherwise touches STAMP.
#
#   cmake -DMODULE=<name> -DLIST=<file listing its sources and headers> -DSTAMP=<file> -P check_includes.cmake

cmake_minimum_required(VERSION 3.20)

file(READ "${LIST}" files)
set(found 0)
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[\"<]")
  set(reported "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]*)[\">].*$" "\\1" path "${line}")
    if(NOT path MATCHES "(^|/)\\.\\.(/|$)" AND NOT path MATCHES "^/")
      continue()
    endif()
    if(line IN_LIST reported)
      continue()
    endif()
    list(APPEND reported "${line}")
    # The line's number: the line breaks before the first line of the file that reads so.
    file(READ "${file}" text)
    string(FIND "${text}" "${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks number)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" shown)
    message(NOTICE "${file}:${number}: error: ${shown} climbs out of the folders that ${MODULE} "
                   "sees: write \"<module>/<file>\" of a module it names in CMakeLists.txt")
    math(EXPR found "${found} + 1")
  endforeach()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "${found} include(s) of module ${MODULE} outside its floors")
endif()
file(TOUCH "${STAMP}")
