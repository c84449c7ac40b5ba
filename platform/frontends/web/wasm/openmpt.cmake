# libopenmpt from Debian's own source package, compiled by emcc into a static
# library: the library and its bundled parts only (no zlib, mpg123, ogg or
# vorbis decoders), with the settings Debian's build uses for the library.
# OPENMPT_SOURCE_DIR is the unpacked source.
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
