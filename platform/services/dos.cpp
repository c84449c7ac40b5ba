#include "platform/services/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/hardware/machine.h"

namespace {

// A file created for writing is a save: its contents go to a temporary file
// in the same folder, which replaces the name at DosClose (fsync, rename, the
// folder fsync'd), so that the name holds the previous file or the new one,
// each whole, whatever ends the program or whoever else saves there at once.
//
// The temporary file is made with O_TMPFILE where the folder's file system
// has it: it has no name while it is written, so a kill leaves nothing, and it
// is linked under a temporary name only for the rename. Elsewhere (some file
// systems, the browser's in-memory one) it is named from the start. Either way
// the name is hidden, never an answer file's (".vpc-save-PID-N.tmp"), and its
// file is locked (flock) while its save lives, so that the next save in the
// folder can remove what a killed program left: a temporary whose lock it gets.
// A lock rather than the process id in the name: the kernel drops it with its
// process, and it holds between programs that see different process ids
// (containers sharing a node folder) or a reused one.
constexpr char kTempPrefix[] = ".vpc-save-";
constexpr char kTempSuffix[] = ".tmp";

struct Save {
  DosHandle handle = kNoHandle;
  int folder = -1;               // the folder, held open: renamed into and fsync'd
  bool named = false;            // the temporary has its name now
  uint16_t failed = 0;           // a write failed: the save is abandoned
  char temp[48] = {};            // the temporary name
  char name[NAME_MAX + 1] = {};  // the final name, in `folder`
};

// While a save is open, the signals that end the program (a hang-up above
// all: a door's caller dropping the line) wait until it is closed, and so
// does the break check, which may find the line gone and end the program.
constexpr int kMaxSaves = 8;
Save Saves[kMaxSaves];
int SaveCount = 0;
unsigned TempCounter = 0;
sigset_t SavedMask;

Save* FindSave(DosHandle handle) {
  if (handle == kNoHandle) return nullptr;
  for (Save& save : Saves)
    if (save.handle == handle) return &save;
  return nullptr;
}

Save* FreeSave() {
  for (Save& save : Saves)
    if (save.folder < 0) return &save;
  return nullptr;
}

void HoldEndSignals() {
  if (SaveCount++ != 0) return;
  sigset_t end;
  sigemptyset(&end);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&end, s);
  sigprocmask(SIG_BLOCK, &end, &SavedMask);
}

void ReleaseEndSignals() {
  if (--SaveCount == 0) sigprocmask(SIG_SETMASK, &SavedMask, nullptr);
}

bool IsTempName(const char* name) {
  const size_t length = std::strlen(name);
  const size_t prefix = sizeof kTempPrefix - 1, suffix = sizeof kTempSuffix - 1;
  return length > prefix + suffix && std::strncmp(name, kTempPrefix, prefix) == 0 &&
         std::strcmp(name + length - suffix, kTempSuffix) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporaries in `folder` whose saves are gone: a live save holds
// its file's lock. Each one is checked to be still the file that was locked.
void SweepTemporaries(int folder) {
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTempName(entry->d_name)) continue;
    const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, now{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(folder, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, now))
      ::unlinkat(folder, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Opens the folder of `path` and finds its last component.
int OpenFolder(const char* path, const char*& base) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    base = path;
    return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  base = slash + 1;
  char folder[PATH_MAX];
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof folder) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The temporary file for a save into `save.folder`, locked; -1 and errno when
// the folder refuses it.
int CreateTemporary(Save& save) {
#if defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)
  const int fd = ::openat(save.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // It is given its name through /proc at the close: without /proc it is
    // no use.
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (::access(link, F_OK) == 0) {
      ::flock(fd, LOCK_EX);
      save.named = false;
      return fd;
    }
    ::close(fd);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return -1;  // the folder refuses files (EACCES, EROFS, ENOSPC...)
  }
#endif
  for (;;) {
    std::snprintf(save.temp, sizeof save.temp, "%s%ld-%u%s", kTempPrefix,
                  static_cast<long>(::getpid()), ++TempCounter, kTempSuffix);
    const int fd = ::openat(save.folder, save.temp,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Between the creation and the lock another save's sweep may have taken
    // it for a dead one's: then it is gone from the folder, and made anew.
    ::flock(fd, LOCK_EX);
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 &&
        ::fstatat(save.folder, save.temp, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, now)) {
      save.named = true;
      return fd;
    }
    ::close(fd);
  }
}

// Gives up a save: its temporary goes, the name keeps what it held.
void Discard(Save& save) {
  if (save.named) ::unlinkat(save.folder, save.temp, 0);
  save.named = false;
}

// Puts a save's file in place of its name.
int Commit(Save& save) {
  if (::fsync(save.handle) != 0) return errno;
  if (!save.named) {
    std::snprintf(save.temp, sizeof save.temp, "%s%ld-%u%s", kTempPrefix,
                  static_cast<long>(::getpid()), ++TempCounter, kTempSuffix);
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", save.handle);
    if (::linkat(AT_FDCWD, link, save.folder, save.temp, AT_SYMLINK_FOLLOW) != 0) return errno;
    save.named = true;
  }
  if (::renameat(save.folder, save.temp, save.folder, save.name) != 0) return errno;
  save.named = false;
  // The rename is on the disk once the folder is: a crash after the save
  // finds the new file. A file system that cannot sync folders has no need.
  ::fsync(save.folder);
  return 0;
}

// About a millisecond of reading from a slow disk.
constexpr uint32_t kReadPiece = 64 * 1024;

void NoCheck() {}
// The machine takes its front end's input (a close, a break) at most every
// 10 ms of real time.
void (*BreakCheck)() = MachinePoll;
DosSaveWatch SaveWatch = nullptr;

// Not while a save is open: the check may end the program (a hang-up).
void CheckBreak() {
  if (SaveCount == 0) BreakCheck();
}

}  // namespace

void DosSetBreakCheck(void (*check)()) {
  BreakCheck = check != nullptr ? check : NoCheck;
}

void DosSetSaveWatch(DosSaveWatch watch) {
  SaveWatch = watch;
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
// beside its bin/ (<prefix>/bin/PROGRAM reads <prefix>/share/vexa), so that an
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
  CheckBreak();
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
  CheckBreak();
  handle = kNoHandle;
  Save* save = FreeSave();
  if (save == nullptr) return kDosTooManyOpenFiles;
  const char* base = nullptr;
  save->folder = OpenFolder(name, base);
  if (save->folder < 0) return DosErrorFromErrno(errno);
  const auto refuse = [save](uint16_t error) {
    ::close(save->folder);
    save->folder = -1;
    return error;
  };
  if (*base == '\0' || std::strlen(base) >= sizeof save->name) return refuse(kDosAccessDenied);
  // The name itself is looked at, never what a link points to: a link is
  // replaced, not written through. DOS's read-only attribute holds for every
  // user: an existing file whose owner may not write it is read-only, even to
  // root, who could. A folder, a FIFO or a device is not a file to replace.
  struct stat info {};
  if (::fstatat(save->folder, base, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(info.st_mode) && (!S_ISREG(info.st_mode) || (info.st_mode & S_IWUSR) == 0))
      return refuse(kDosAccessDenied);
  } else if (errno != ENOENT) {
    return refuse(DosErrorFromErrno(errno));
  }
  SweepTemporaries(save->folder);
  // The end signals wait from before the temporary exists, so that none
  // comes between its creation and the save's slot knowing it.
  HoldEndSignals();
  const int fd = CreateTemporary(*save);
  if (fd < 0) {
    const int error = errno;
    ReleaseEndSignals();
    return refuse(DosErrorFromErrno(error));
  }
  std::memcpy(save->name, base, std::strlen(base) + 1);
  save->failed = 0;
  save->handle = handle = fd;
  return 0;
}

uint16_t DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t& done) {
  CheckBreak();
  done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // A long read goes in pieces, with the break check between them, so that
    // input (a close, a break) is taken while it runs.
    if (done > 0) CheckBreak();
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
  CheckBreak();
  Save* save = FindSave(handle);
  if (save != nullptr && save->failed != 0) return save->failed;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(handle, bytes + done, count - done);
    uint16_t error = 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = DosErrorFromErrno(errno);
    if (n == 0) error = kDosDiskFull;
    if (error != 0) {
      // The program may end at once (a run-time error): the temporary goes now.
      if (save != nullptr) {
        save->failed = error;
        Discard(*save);
      }
      return error;
    }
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
  Save* save = FindSave(handle);
  if (save == nullptr) return ::close(handle) != 0 ? DosErrorFromErrno(errno) : 0;
  // A save that failed, or that cannot be put in place, leaves the name as it
  // was: the program was or is told, and nothing is half replaced.
  int error = save->failed != 0 ? 0 : Commit(*save);
  if (save->failed == 0 && error == 0 && SaveWatch != nullptr)
    SaveWatch(save->folder, save->name, handle);
  Discard(*save);
  if (::close(handle) != 0 && error == 0) error = errno;
  ::close(save->folder);
  const uint16_t result = save->failed != 0 ? save->failed : DosErrorFromErrno(error);
  *save = Save{};
  ReleaseEndSignals();
  // What waited for the save (a hang-up, Ctrl-Break) is acted on now.
  CheckBreak();
  return result;
}
