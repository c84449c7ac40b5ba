#pragma once
// The data files a page carries, built into the program by embed_files.cmake.
#include <cstddef>
#include <cstdint>

struct EmbeddedFile {
  const char* name;  // nullptr ends the list
  const uint8_t* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
