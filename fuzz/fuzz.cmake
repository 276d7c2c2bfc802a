# libFuzzer harnesses, built with clang in a tree of their own (included from the top-level
# CMakeLists.txt when TAVRIN_FUZZ is on; nothing else is built there):
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIN_FUZZ=ON
#   cmake --build build-fuzz            # bin/<name>_fuzz for every fuzz/<name>_fuzz.cpp
#
# Every fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput and has its seed corpus in
# fuzz/corpus/<name>/; scripts/run-fuzzers.sh runs them all. Only the gateway sources that the
# harnesses use are compiled: the .cpp beside every header of src/ that a harness includes,
# followed through the includes of those sources in turn.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TAVRIN_FUZZ needs clang: CC=clang CXX=clang++ cmake -DTAVRIN_FUZZ=ON ...")
endif()
if(TAVRIN_SANITIZE)
  message(FATAL_ERROR "TAVRIN_FUZZ brings its own sanitizers; leave TAVRIN_SANITIZE off")
endif()

# clang 14 cannot emit the function-type check (part of "undefined") for coroutines; every other
# check of "undefined" stays, and any report ends the run.
set(TAVRIN_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all)
# After the build type's own flags, so these win: quick to build, still line numbers in reports.
add_compile_options(${TAVRIN_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -O1 -gline-tables-only)
add_link_options(${TAVRIN_FUZZ_SANITIZERS})

# The sources of src/ that the given files need, in the order found.
function(tavrin_fuzz_closure out)
  set(queue ${ARGN})
  set(seen "")
  set(sources "")
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
      set(path ${CMAKE_SOURCE_DIR}/src/${header})
      if(NOT EXISTS ${path})
        continue()
      endif()
      list(APPEND queue ${path})
      string(REGEX REPLACE "\\.h$" ".cpp" source ${path})
      if(EXISTS ${source} AND NOT source IN_LIST sources)
        list(APPEND sources ${source})
        list(APPEND queue ${source})
      endif()
    endforeach()
  endwhile()
  # A change of any file read here may change the answer.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${seen})
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

file(GLOB TAVRIN_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
if(NOT TAVRIN_FUZZ_HARNESSES)
  message(FATAL_ERROR "no fuzz/*_fuzz.cpp found")
endif()
tavrin_fuzz_closure(TAVRIN_FUZZ_SOURCES ${TAVRIN_FUZZ_HARNESSES})
list(REMOVE_ITEM TAVRIN_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/src/main.cpp)

# One library of those sources, shared by the harnesses; each links only the objects it uses.
# It has the core's name so that the embedded console files attach to it when they are needed.
add_library(tavrin_core STATIC ${TAVRIN_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/fuzz_support.cpp)
target_include_directories(tavrin_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/sim/include
                                              ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(tavrin_core PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_ARRAY)
target_link_libraries(tavrin_core PUBLIC
  Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
if(${CMAKE_SOURCE_DIR}/src/web/static_files.cpp IN_LIST TAVRIN_FUZZ_SOURCES)
  include(${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake)
endif()

foreach(harness IN LISTS TAVRIN_FUZZ_HARNESSES)
  get_filename_component(name ${harness} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${corpus})
    message(FATAL_ERROR "${harness} has no seed corpus fuzz/corpus/${corpus}/")
  endif()
  add_executable(${name} ${harness})
  target_link_libraries(${name} PRIVATE tavrin_core)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
