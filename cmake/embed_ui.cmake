# Embeds the web console (assets/ui/) into the web module as the table `uiFiles`.
#
# Included from the top-level CMakeLists.txt, this file adds a build step that regenerates
# ${CMAKE_BINARY_DIR}/generated/ui_files.cpp whenever one of the files changes. The same file,
# run with `cmake -P`, is that build step: it reads every file as hex and writes one byte array per
# file and the table, in the order below (the order in which the table is served and listed).

# path | content type, in table order.
set(TAVRIN_UI_FILES
  "manifest.json|application/json"
  "robots.txt|text/plain"
  "asset-manifest.json|application/json"
  "index.html|text/html"
  "static/js/2.a558f740.chunk.js|application/javascript"
  "static/js/runtime-main.c089ab07.js|application/javascript"
  "static/js/main.0fb57f93.chunk.js|application/javascript"
  "static/js/3.af99262f.chunk.js|application/javascript"
  "static/js/2.a558f740.chunk.js.LICENSE.txt|text/plain"
  "static/css/2.9227975c.chunk.css|text/css"
  "static/css/main.95c64de6.chunk.css|text/css"
  "static/media/bg.479314e4.jpg|image/jpeg"
  "static/media/logo.74c58eb2.png|image/png"
)

if(CMAKE_SCRIPT_MODE_FILE)
  # Generation step: -DUI_DIR=<assets/ui> -DUI_OUT=<generated .cpp>
  set(body "")
  set(table "")
  set(index 0)
  foreach(item IN LISTS TAVRIN_UI_FILES)
    string(REPLACE "|" ";" parts "${item}")
    list(GET parts 0 path)
    list(GET parts 1 type)
    file(READ "${UI_DIR}/${path}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    # Sixteen bytes per line, each as 0xNN.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
    if(size EQUAL 0)
      set(bytes "0x00")
    endif()
    string(APPEND body "// ${path}\nalignas(16) const unsigned char file${index}[] = {\n${bytes}\n};\n\n")
    string(APPEND table "    {\"${path}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(text "// Generated from assets/ui/ by cmake/embed_ui.cmake; do not edit.\n#include \"web/static_files.h\"\n\nnamespace tavrin::web {\n\nnamespace {\n\n${body}const EmbeddedFile files[] = {\n${table}};\n\n}  // namespace\n\nconstinit const std::span<const EmbeddedFile> uiFiles{files};\n\n}  // namespace tavrin::web\n")
  # Rewrite only on change, so an unchanged table is not recompiled.
  set(old "")
  if(EXISTS "${UI_OUT}")
    file(READ "${UI_OUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${UI_OUT}" "${text}")
  endif()
  return()
endif()

# Build set-up.
set(TAVRIN_UI_DIR ${CMAKE_SOURCE_DIR}/assets/ui)
set(TAVRIN_UI_OUT ${CMAKE_BINARY_DIR}/generated/ui_files.cpp)
set(TAVRIN_UI_DEPENDS "")
foreach(item IN LISTS TAVRIN_UI_FILES)
  string(REPLACE "|" ";" parts "${item}")
  list(GET parts 0 path)
  list(APPEND TAVRIN_UI_DEPENDS ${TAVRIN_UI_DIR}/${path})
endforeach()

# A file under assets/ui/ that the table does not name would silently be left out.
file(GLOB_RECURSE TAVRIN_UI_PRESENT CONFIGURE_DEPENDS ${TAVRIN_UI_DIR}/*)
foreach(present IN LISTS TAVRIN_UI_PRESENT)
  if(NOT present IN_LIST TAVRIN_UI_DEPENDS)
    message(FATAL_ERROR "${present} is not listed in TAVRIN_UI_FILES (cmake/embed_ui.cmake)")
  endif()
endforeach()

add_custom_command(
  OUTPUT ${TAVRIN_UI_OUT}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${TAVRIN_UI_DIR} -DUI_OUT=${TAVRIN_UI_OUT} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TAVRIN_UI_DEPENDS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the web console"
  VERBATIM)
target_sources(tavrin_web PRIVATE ${TAVRIN_UI_OUT})
