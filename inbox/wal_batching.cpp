/*
 * Puts a thin layer over SQLite's default VFS that gathers consecutive writes to a write-ahead log
 * in memory and hands them on in large pieces. Open wraps each file, and only logs get a buffer;
 * other files pass straight through. Operations that depend on the log's contents or size call
 * Flush first, so the real file is up to date when they reach it. A connection opened with the
 * name from BatchedWalVfs can also have its log's syncs put off with DeferLogSyncs, and the caller
 * then syncs through the descriptor from LogSyncHandle.
 */
#include "inbox/wal_batching.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace inbox {
namespace {

// Set once by BatchedWalVfs before the VFS is registered, so it is never null when SQLite calls in
// here.
sqlite3_vfs* real_vfs = nullptr;

// The real file lies in the same allocation, right after this.
struct BatchedFile {
  // Must stay the first member: SQLite only knows a sqlite3_file pointer, and Of casts that back
  // to the whole struct.
  sqlite3_file base;
  sqlite3_file* real;
  std::string* pending;  // the log's writes not yet handed on (nullptr: not a log)
  // File offset of the batch's first byte; it means nothing while the batch is empty.
  sqlite3_int64 pending_at;
  int sync_fd;  // the log's own, for DeferLogSyncs's caller (-1: not a log)
  bool deferred;
};

// Past this a batch goes out at once, whatever follows.
constexpr size_t kMostPending = 4 << 20;

BatchedFile* Of(sqlite3_file* file) {
  return reinterpret_cast<BatchedFile*>(file);
}
sqlite3_file* Real(sqlite3_file* file) {
  return Of(file)->real;
}

// SQLite's own write takes at most 128 KiB at once (and calls a shorter
// write a full disk): a batch goes out in pieces below that.
constexpr size_t kMostAtOnce = 120 << 10;

// Writes the batch in pieces at rising offsets and stops at the first error. 300 KiB go out as
// 120, 120 and 60 KiB. The batch is emptied even on an error, which goes to whichever call caused
// the flush.
int Flush(BatchedFile* f) {
  if (f->pending == nullptr || f->pending->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (size_t at = 0; at < f->pending->size() && rc == SQLITE_OK; at += kMostAtOnce) {
    const size_t size = std::min(kMostAtOnce, f->pending->size() - at);
    rc = f->real->pMethods->xWrite(f->real, f->pending->data() + at, static_cast<int>(size),
                                   f->pending_at + static_cast<sqlite3_int64>(at));
  }
  f->pending->clear();
  return rc;
}

// The batch goes out while the real file is still open, and the rest is released even if that
// fails; the flush's error is then the one reported. SQLite frees the struct's memory without
// running destructors, so the buffer must be deleted here.
int Close(sqlite3_file* file) {
  BatchedFile* f = Of(file);
  const int flushed = Flush(f);
  const int rc = f->real->pMethods->xClose(f->real);
  if (f->sync_fd >= 0) close(f->sync_fd);
  f->sync_fd = -1;
  delete f->pending;
  f->pending = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

// Without the flush a read could miss bytes that SQLite has already been told were written.
int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (const int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xRead(Real(file), out, amount, offset);
}

// Success here can mean only that the bytes were taken into memory; a disk error then shows up at
// a later call that flushes.
int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  BatchedFile* f = Of(file);
  if (f->pending == nullptr) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  // Only writes that follow on from the batch join it (SQLite appends frames;
  // anything else, such as a rewritten checksum, sends the batch first).
  if (!f->pending->empty() &&
      offset != f->pending_at + static_cast<sqlite3_int64>(f->pending->size())) {
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  // A 24-byte frame header at offset 32 starts a batch there; the 4096-byte page at 56 follows on,
  // since 32 + 24 = 56, and the next write must be at 4152 to join.
  if (f->pending->empty()) f->pending_at = offset;
  f->pending->append(static_cast<const char*>(data), static_cast<size_t>(amount));
  return f->pending->size() >= kMostPending ? Flush(f) : SQLITE_OK;
}

// Flushed first, as a batch written after the cut would make the file grow again.
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

// Even when deferred, the batch reaches the operating system here; only the wait for the disk is
// skipped. SQLite then takes the commit as synced, so it is not durable until the caller has
// synced the log.
int Sync(sqlite3_file* file, int flags) {
  if (const int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  if (Of(file)->deferred) return SQLITE_OK;  // the caller of SyncLog syncs it
  return Real(file)->pMethods->xSync(Real(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xFileSize(Real(file), size);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  if (const int rc = Flush(Of(file)); rc != SQLITE_OK) return rc;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

// The rest as the real file does it.
int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), delete_flag);
}
// Mapped reads pass by the buffer without a flush. SQLite maps the database file, not the log, so
// no batch can be waiting here.
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

// Filled by position, so the order must be that of sqlite3_io_methods. Version 3 announces the
// shared memory and mapping calls. Its address also serves LogOf as the mark of a file opened
// here.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// SQLite hands over raw memory, so each field is set by hand, before the real open can fail. If
// the real file has methods, ours are installed even when rc is an error, because SQLite then
// still calls Close.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  BatchedFile* f = Of(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->pending = nullptr;
  f->pending_at = 0;
  f->sync_fd = -1;
  f->deferred = false;
  const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
  if (f->real->pMethods == nullptr) {
    file->pMethods = nullptr;  // nothing to close
    return rc;
  }
  // Only a log is batched: the database file is written by checkpoints, each
  // page where it belongs, not in order.
  if ((flags & SQLITE_OPEN_WAL) != 0 && f->real->pMethods->iVersion >= 3) {
    f->pending = new std::string;
    // A second descriptor that can be synced without SQLite's help. If it cannot be opened,
    // batching still works and LogOf reports no log. Only a log gets one: on POSIX, closing any
    // descriptor of a file drops the process's locks on it, which would hurt the database file.
    f->sync_fd = open(name, O_RDONLY | O_CLOEXEC);
  }
  file->pMethods = &kMethods;
  return rc;
}

// This and the calls below pass real_vfs instead of the VFS they were given, as the real functions
// may look up their own data in it.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) {
  return real_vfs->xDlOpen(real_vfs, name);
}
void DlError(sqlite3_vfs*, int size, char* out) {
  real_vfs->xDlError(real_vfs, size, out);
}
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) {
  real_vfs->xDlClose(real_vfs, handle);
}
int Randomness(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xRandomness(real_vfs, size, out);
}
int Sleep(sqlite3_vfs*, int micros) {
  return real_vfs->xSleep(real_vfs, micros);
}
int CurrentTime(sqlite3_vfs*, double* out) {
  return real_vfs->xCurrentTime(real_vfs, out);
}
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xGetLastError(real_vfs, size, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

sqlite3_vfs vfs{};

// The log of `db`'s main database, if this VFS opened it.
BatchedFile* LogOf(sqlite3* db) {
  // Outside WAL mode SQLite gives the rollback journal here, which has no buffer and is turned
  // away by the last test.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kMethods)
    return nullptr;
  BatchedFile* f = Of(file);
  return f->pending != nullptr && f->sync_fd >= 0 ? f : nullptr;
}

}  // namespace

// False means nothing was changed and syncs still happen as usual, so the caller must not count on
// syncing the log itself. The setting belongs to the open log file and starts as off when a log is
// opened again.
bool DeferLogSyncs(sqlite3* db, bool defer) {
  BatchedFile* f = LogOf(db);
  if (f == nullptr) return false;
  f->deferred = defer;
  return true;
}

// The caller owns the duplicate and must close it; it stays usable after SQLite closes the log. -1
// means there is no such log or dup failed.
int LogSyncHandle(sqlite3* db) {
  BatchedFile* f = LogOf(db);
  return f != nullptr ? dup(f->sync_fd) : -1;
}

const char* BatchedWalVfs() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // Looked up before our own VFS is registered, so it cannot find itself.
    real_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 is the first with xCurrentTimeInt64, the last call filled in below.
    vfs.iVersion = 2;
    // SQLite allocates this much for each file: our struct, then room for the real one, which Open
    // places at f + 1.
    vfs.szOsFile = static_cast<int>(sizeof(BatchedFile)) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = "vexa-batched-wal";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 keeps the default VFS as it was; a connection uses this one only when it asks for it
    // by name.
    sqlite3_vfs_register(&vfs, 0);
  });
  return vfs.zName;
}

}  // namespace inbox
