#pragma once
// The picture file and the loader's error reports. One binary file is open at
// a time; each operation leaves a status that CheckIo takes, and a failure
// ends the program with a two-line report on the text screen.
#include <cstdint>

#include "platform/runtime/short_string.h"

// The file being loaded, as the caller named it, at most 80 characters.
extern ShortString CurrentFileName;

// Operation kinds handed to CheckIo; any other value means "other file I/O".
inline constexpr int16_t kIoOpen = 1;
inline constexpr int16_t kIoClose = 2;
inline constexpr int16_t kIoRead = 3;

// Opens CurrentFileName for reading, at byte 0.
void OpenPictureFile();
// Reads exactly `count` bytes; fewer (the end of the file) is a failure.
void ReadPictureExact(void* buffer, uint16_t count);
// Reads up to `count` bytes; at the end of the file the rest of the buffer
// keeps what it held, and only a real read error is a failure.
void ReadPictureCounted(void* buffer, uint16_t count);
uint32_t PictureFileSize();
void SeekPictureFile(uint32_t offset);
void ClosePictureFile();

// Returns when the last file operation succeeded; otherwise reports it for
// `kind` and ends the program.
void CheckIo(int16_t kind);
// Text mode 3, "ERROR" and the message (its first 80 characters), exit code 0.
[[noreturn]] void FatalError(const ShortString& message);
