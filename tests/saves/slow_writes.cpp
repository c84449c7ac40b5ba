// Preloaded into a program under test (LD_PRELOAD): slows each write to a
// file in one folder, so that a test can end the program in the middle of
// writing it, and fakes the faults a test cannot make as an ordinary user.
//   SLOW_WRITES_DIR        the folder whose files' writes are affected
//   SLOW_WRITES_US         microseconds of sleep before each such write
//   SLOW_WRITES_MARK       a file created at the first such write
//   SLOW_WRITES_FULL_AFTER bytes written, in all, before writes fail: ENOSPC
//   SLOW_WRITES_NO_TMPFILE set: open with O_TMPFILE fails (EOPNOTSUPP), as on
//                          a file system without it
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool InFolder(int fd) {
  const char* folder = Setting("SLOW_WRITES_DIR");
  if (folder == nullptr) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char link[40], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t length = std::strlen(folder);
  return std::strncmp(path, folder, length) == 0 && path[length] == '/' &&
         std::strchr(path + length + 1, '/') == nullptr;
}

long long Written = 0;
bool Marked = false;

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using OpenatFunction = int (*)(int, const char*, int, ...);

int Open(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE && Setting("SLOW_WRITES_NO_TMPFILE") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
#endif
  static OpenatFunction real = reinterpret_cast<OpenatFunction>(dlsym(RTLD_NEXT, symbol));
  return real(dir, path, flags, mode);
}

mode_t ModeOf(int flags, va_list& args) {
  bool has_mode = (flags & O_CREAT) != 0;
#ifdef O_TMPFILE
  has_mode = has_mode || (flags & O_TMPFILE) == O_TMPFILE;
#endif
  return has_mode ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static WriteFunction real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  if (!InFolder(fd)) return real(fd, buffer, count);
  if (!Marked) {
    Marked = true;
    if (const char* mark = Setting("SLOW_WRITES_MARK")) {
      const int m = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (m >= 0) close(m);
    }
  }
  if (const char* us = Setting("SLOW_WRITES_US")) usleep(static_cast<useconds_t>(std::atol(us)));
  if (const char* full = Setting("SLOW_WRITES_FULL_AFTER")) {
    const long long room = std::atoll(full) - Written;
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    if (static_cast<long long>(count) > room) count = static_cast<size_t>(room);
  }
  const ssize_t n = real(fd, buffer, count);
  if (n > 0) Written += n;
  return n;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Open("openat", dir, path, flags, mode);
}
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Open("openat", AT_FDCWD, path, flags, mode);
}
// The same calls under their large-file names.
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
}
