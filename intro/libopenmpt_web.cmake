# libopenmpt from Debian's own source package, compiled by emcc into a static
# library: the library and its bundled parts only (no zlib, mpg123, ogg or
# vorbis decoders), with the settings Debian's build uses for the library.
# The source is fetched once, when the web edition is first configured.
set(OPENMPT_DIR ${CMAKE_BINARY_DIR}/libopenmpt)
set(OPENMPT_SOURCE_DIR ${OPENMPT_DIR}/source)
if(NOT EXISTS ${OPENMPT_SOURCE_DIR}/libopenmpt/libopenmpt.hpp)
  message(STATUS "Fetching Debian's libopenmpt source")
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/fetch_openmpt.sh ${OPENMPT_DIR} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "no libopenmpt source for the web edition (fetch_openmpt.sh)")
  endif()
endif()
# No path of the builder's from its file names (its messages, assertions).
add_compile_options(-ffile-prefix-map=${OPENMPT_SOURCE_DIR}/=libopenmpt/)
file(GLOB OPENMPT_SOURCES
  ${OPENMPT_SOURCE_DIR}/common/*.cpp
  ${OPENMPT_SOURCE_DIR}/soundlib/*.cpp
  ${OPENMPT_SOURCE_DIR}/soundlib/plugins/*.cpp
  ${OPENMPT_SOURCE_DIR}/soundlib/plugins/dmo/*.cpp
  ${OPENMPT_SOURCE_DIR}/sounddsp/*.cpp)
list(APPEND OPENMPT_SOURCES
  ${OPENMPT_SOURCE_DIR}/libopenmpt/libopenmpt_c.cpp
  ${OPENMPT_SOURCE_DIR}/libopenmpt/libopenmpt_cxx.cpp
  ${OPENMPT_SOURCE_DIR}/libopenmpt/libopenmpt_ext_impl.cpp
  ${OPENMPT_SOURCE_DIR}/libopenmpt/libopenmpt_impl.cpp)
add_library(openmpt STATIC ${OPENMPT_SOURCES})
target_compile_features(openmpt PRIVATE cxx_std_17)
target_compile_definitions(openmpt PRIVATE LIBOPENMPT_BUILD)
target_include_directories(openmpt
  PRIVATE ${OPENMPT_SOURCE_DIR}/build/svn_version ${OPENMPT_SOURCE_DIR}/src ${OPENMPT_SOURCE_DIR}/common
  PUBLIC ${OPENMPT_SOURCE_DIR})
# Its own code, not ours: its warnings are not ours to fix. It throws for bad
# modules and failed allocations, which the player catches.
target_compile_options(openmpt PRIVATE -w -fexceptions)
# Asyncify instruments whatever can reach the wait, and through libopenmpt's
# virtual calls that would be all of it; libopenmpt and the standard library
# never wait, and leaving them out keeps the page a third smaller.
target_link_options(openmpt INTERFACE
  "-sASYNCIFY_REMOVE=[\"*OpenMPT*\",\"*mpt::*\",\"std::*\",\"*std::__2::*\",\"__cxxabiv1*\"]")
