/*
 * Carries DOS-style file calls out on POSIX descriptors: a call returns 0 or a DOS error code and
 * hands its results back through reference parameters. Failed system calls have their errno
 * translated by DosErrorFromErrno. A handle is the descriptor itself, so what DosOpen or DosCreate
 * gave goes to the other calls and ends with DosClose.
 */
#include "platform/dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

uint16_t DosErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EEXIST:
      return kDosAccessDenied;
    case EBADF:
      return kDosInvalidHandle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskFull;
    case EIO:
      return kDosReadFault;
    default:
      return kDosGeneralFailure;
  }
}

uint16_t DosOpen(const char* name, DosHandle& handle) {
  handle = ::open(name, O_RDONLY | O_CLOEXEC);
  if (handle < 0) return DosErrorFromErrno(errno);
  struct stat info {};
  // open() accepts a directory for reading, so the mode from fstat is what turns one away, with
  // the same code that EISDIR maps to.
  if (::fstat(handle, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(handle);
    handle = kNoHandle;
    return kDosAccessDenied;
  }
  return 0;
}

uint16_t DosCreate(const char* name, DosHandle& handle) {
  // DOS's read-only attribute holds for every user: an existing file whose
  // owner may not write it is read-only, even to root, who could.
  struct stat info {};
  if (::stat(name, &info) == 0 && !S_ISDIR(info.st_mode) && (info.st_mode & S_IWUSR) == 0) {
    handle = kNoHandle;
    return kDosAccessDenied;
  }
  handle = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return handle < 0 ? DosErrorFromErrno(errno) : 0;
}

// Loops because read() may return fewer bytes than asked. End of file is no error: with 100 bytes
// left and count 512, done ends at 100 and the result is 0. After an error, done still holds what
// was read before it.
uint16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(handle, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

uint16_t DosWrite(DosHandle handle, const void* buffer, uint32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(handle, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno);
    }
    // A write that makes no progress counts as a full disk; without this the loop would never end.
    if (n == 0) return kDosDiskFull;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

uint16_t DosSeek(DosHandle handle, uint32_t offset) {
  return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET) < 0 ? DosErrorFromErrno(errno) : 0;
}

uint16_t DosFileSize(DosHandle handle, uint32_t& size) {
  struct stat info {};
  if (::fstat(handle, &info) != 0) return DosErrorFromErrno(errno);
  size = static_cast<uint32_t>(info.st_size);
  return 0;
}

uint16_t DosClose(DosHandle handle) {
  if (::close(handle) != 0) return DosErrorFromErrno(errno);
  return 0;
}
