#include "platform/services/dos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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

namespace {

// The folders a data file is looked for in when it is not in the current
// folder: the program's own (a build's dist/), then the installed data folder
// beside its bin/ (<prefix>/bin/intro reads <prefix>/share/vexa), so that an
// install staged anywhere finds its own files. Found once, from /proc/self/exe.
char ProgramFolder[PATH_MAX];
char DataFolder[PATH_MAX + 16];
bool FoldersFound = false;

void FindDataFolders() {
  FoldersFound = true;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  std::snprintf(ProgramFolder, sizeof ProgramFolder, "%s", exe);
  slash = std::strrchr(exe, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  std::snprintf(DataFolder, sizeof DataFolder, "%s/share/vexa", exe);
}

// Opens `name` for reading; a plain file name (no folder in it) missing from
// the current folder is tried in the data folders. The current folder's
// error stands when no folder has the file.
int OpenDataFile(const char* name) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  const int fd = ::open(name, kFlags);
  if (fd >= 0 || errno != ENOENT || name[0] == '\0' || std::strchr(name, '/') != nullptr) return fd;
  if (!FoldersFound) FindDataFolders();
  for (const char* folder :
       {static_cast<const char*>(ProgramFolder), static_cast<const char*>(DataFolder)}) {
    if (folder[0] == '\0') continue;
    char path[sizeof DataFolder + 256];
    if (std::snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path))
      continue;
    const int other = ::open(path, kFlags);
    if (other >= 0) return other;
  }
  errno = ENOENT;
  return -1;
}

}  // namespace

uint16_t DosOpen(const char* name, DosHandle& handle) {
  BreakCheck();
  handle = OpenDataFile(name);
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
