#include "platform/services/dos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

namespace {

// While a file is open for writing, the signals that end the program (a
// hang-up above all: a door's caller dropping the line) wait until it is
// closed, so that a file is either written whole or not at all.
constexpr int kMaxWriting = 8;
DosHandle Writing[kMaxWriting] = {kNoHandle, kNoHandle, kNoHandle, kNoHandle,
                                  kNoHandle, kNoHandle, kNoHandle, kNoHandle};
int WritingCount = 0;
sigset_t SavedMask;

void HoldEndSignals(DosHandle handle) {
  for (DosHandle& slot : Writing) {
    if (slot != kNoHandle) continue;
    slot = handle;
    if (WritingCount++ == 0) {
      sigset_t end;
      sigemptyset(&end);
      for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&end, s);
      sigprocmask(SIG_BLOCK, &end, &SavedMask);
    }
    return;
  }
}

void ReleaseEndSignals(DosHandle handle) {
  for (DosHandle& slot : Writing) {
    if (slot != handle || handle == kNoHandle) continue;
    slot = kNoHandle;
    if (--WritingCount == 0) sigprocmask(SIG_SETMASK, &SavedMask, nullptr);
    return;
  }
}

// About a millisecond of reading from a slow disk.
constexpr uint32_t kReadPiece = 64 * 1024;

void NoCheck() {}
void (*BreakCheck)() = NoCheck;

}  // namespace

void DosSetBreakCheck(void (*check)()) {
  BreakCheck = check != nullptr ? check : NoCheck;
}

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
  BreakCheck();
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  handle = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (handle < 0) return DosErrorFromErrno(errno);
  struct stat info {};
  if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(handle, F_SETFL, 0) != 0) {
    ::close(handle);
    handle = kNoHandle;
    return kDosAccessDenied;
  }
  return 0;
}

uint16_t DosCreate(const char* name, DosHandle& handle) {
  BreakCheck();
  // DOS's read-only attribute holds for every user: an existing file whose
  // owner may not write it is read-only, even to root, who could.
  struct stat info {};
  if (::stat(name, &info) == 0 && !S_ISDIR(info.st_mode) && (info.st_mode & S_IWUSR) == 0) {
    handle = kNoHandle;
    return kDosAccessDenied;
  }
  handle = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (handle < 0) return DosErrorFromErrno(errno);
  // A FIFO without a reader fails (ENXIO) instead of blocking; writes block as usual.
  ::fcntl(handle, F_SETFL, 0);
  HoldEndSignals(handle);
  return 0;
}

uint16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  BreakCheck();
  done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // A long read goes in pieces, with the break check between them, so that
    // input (a close, a break) is taken while it runs.
    if (done > 0) BreakCheck();
    const ssize_t n = ::read(handle, bytes + done, std::min(count - done, kReadPiece));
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
  BreakCheck();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(handle, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno);
    }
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
  const int result = ::close(handle);
  const int error = errno;
  ReleaseEndSignals(handle);
  if (result != 0) return DosErrorFromErrno(error);
  return 0;
}
