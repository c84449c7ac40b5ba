# cmake -DTEMPLATE=page.html -DSCRIPT=program.js -DWASM=program.wasm.b64 -DTITLE=...
#       -DOUTPUT=program.html -P make_page.cmake
# Puts the program's script and its WebAssembly (gzipped, as base64) into the
# page, so that one file carries everything and opens from disk as from a server.
cmake_minimum_required(VERSION 3.25)
file(READ ${TEMPLATE} page)
file(READ ${SCRIPT} script)
file(READ ${WASM} wasm)
# Nothing in the script may close the element that holds it.
string(REPLACE "</script" "<\\/script" script "${script}")
string(REPLACE "@TITLE@" "${TITLE}" page "${page}")
string(FIND "${page}" "@SCRIPT@" at)
string(SUBSTRING "${page}" 0 ${at} head)
math(EXPR rest "${at} + 8")
string(SUBSTRING "${page}" ${rest} -1 tail)
file(WRITE ${OUTPUT} "${head}var VPC_WASM = '${wasm}';\n${script}${tail}")
