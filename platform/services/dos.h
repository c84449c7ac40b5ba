#pragma once
// DOS-style file services over the host's files. Every operation returns 0
// on success or a DOS error number.
#include <cstdint>

inline constexpr uint16_t kDosFileNotFound = 2;
inline constexpr uint16_t kDosPathNotFound = 3;
inline constexpr uint16_t kDosTooManyOpenFiles = 4;
inline constexpr uint16_t kDosAccessDenied = 5;
inline constexpr uint16_t kDosInvalidHandle = 6;
inline constexpr uint16_t kDosReadFault = 30;
inline constexpr uint16_t kDosGeneralFailure = 31;
inline constexpr uint16_t kDosDiskFull = 101;  // the run-time library's "disk write error"

using DosHandle = int;
inline constexpr DosHandle kNoHandle = -1;

// Called at every file service, as DOS looked for Ctrl-Break at its calls:
// MachinePoll, unless a test sets another (nullptr: none).
void DosSetBreakCheck(void (*check)());

// Called once a created file has replaced its name (a save is whole on the
// disk): `folder` is its folder, open, `name` its name there, and `file` the
// saved file, still open for writing during the call (/proc/self/fd/N opens
// it for reading, whatever has replaced the name since). Never for a save
// that failed.
using DosSaveWatch = void (*)(int folder, const char* name, int file);
void DosSetSaveWatch(DosSaveWatch watch);

// Opens an existing file for reading, at byte 0. Only regular files open: a
// FIFO, a socket or a device could block or never end.
uint16_t DosOpen(const char* name, DosHandle& handle);
// Creates a file for writing, which replaces the name (a file, or a symbolic
// link itself, never what it points to) at DosClose, in one step: until then
// the name keeps what it held, and after a failed write or close, or the end
// of the program, it still does. An existing file that its owner may not
// write is read-only: access denied, whoever asks. Until it is closed,
// SIGHUP, SIGTERM, SIGINT and SIGQUIT wait, and so does the break check, so
// that a hang-up lets the file be finished first.
uint16_t DosCreate(const char* name, DosHandle& handle);
// Reads up to `count` bytes; `done` says how many came (0 at the end of the file).
uint16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& done);
// Writes `count` bytes; writing fewer (a full disk) is an error, after which
// the created file is given up: its name keeps what it held.
uint16_t DosWrite(DosHandle handle, const void* buffer, uint32_t count);
uint16_t DosSeek(DosHandle handle, uint32_t offset);
uint16_t DosFileSize(DosHandle handle, uint32_t& size);
// Closes a file; a created one now replaces its name (fsync'd, renamed, the
// folder fsync'd), or, failing that, is dropped with the error.
uint16_t DosClose(DosHandle handle);
// The DOS error number for a host errno value.
uint16_t DosErrorFromErrno(int error);
