# cmake -DTEMPLATE=page.html -DSCRIPT=program.js -DWASM=program.wasm.b64 -DTITLE=...
#       -DDESCRIPTION=... -DFIELD_CELLS=...
#       -DPROGRAM=name -DSTYLES="a.css|b.css" -DWORKLETS="dir/a.js|dir/b.js" -DOUT=folder
#       -P make_page.cmake
# Writes the program's page, NAME.html, its script, NAME.js (the runtime and
# the page's glue), and NAME_wasm.js, the WebAssembly (gzipped, as base64),
# so that plain files carry everything and open from disk as from a server,
# with no inline script or style for a site's security policy to refuse.
cmake_minimum_required(VERSION 3.25)
get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
include(${here}/page_files.cmake)
file(READ ${TEMPLATE} page)
string(REPLACE "|" ";" STYLES "${STYLES}")
set(links "")
foreach(style IN LISTS STYLES)
  string(APPEND links "<link rel=\"stylesheet\" href=\"${style}\">\n")
endforeach()
string(STRIP "${links}" links)
string(REPLACE "@STYLES@" "${links}" page "${page}")
string(REPLACE "@TITLE@" "${TITLE}" page "${page}")
string(REPLACE "@PROGRAM@" "${PROGRAM}" page "${page}")
string(REPLACE "@DESCRIPTION@" "${DESCRIPTION}" page "${page}")
string(REPLACE "@FIELD_CELLS@" "${FIELD_CELLS}" page "${page}")
file(WRITE ${OUT}/${PROGRAM}.html.new "${page}")
file(COPY_FILE ${OUT}/${PROGRAM}.html.new ${OUT}/${PROGRAM}.html ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/${PROGRAM}.html.new)
file(READ ${SCRIPT} script)
file(READ ${WASM} wasm)
# The worklets' text as string literals, by file name.
string(REPLACE "|" ";" WORKLETS "${WORKLETS}")
set(worklets "")
foreach(worklet IN LISTS WORKLETS)
  get_filename_component(name ${worklet} NAME)
  file(READ ${worklet} text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "'" "\\'" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(APPEND worklets "'${name}': '${text}', ")
endforeach()
file(WRITE ${OUT}/${PROGRAM}.js "var VPC_WORKLETS = {${worklets}};\n${script}")
# The WebAssembly in a script of its own, which the page loads after its
# first paint: a script, so that a page opened from disk loads it too.
file(WRITE ${OUT}/${PROGRAM}_wasm.js "var VPC_WASM = '${wasm}';\n")
