#pragma once
// A VFS over SQLite's own that gathers a transaction's writes to the
// write-ahead log and hands them to the kernel in one write when the log is
// synced (or read, sized or truncated). SQLite writes each page of a commit
// as two writes of its own (the frame's header, then the page): a group of
// answers was some forty system calls, each taking the file's locks, before
// its one sync. What is on the disk after the sync is the same.
struct sqlite3;

namespace inbox {

// The VFS's name for sqlite3_open_v2, registered on the first call.
const char* BatchedWalVfs();

// While deferred, `db`'s commits write their log but leave its sync to the
// caller: after each, with LogSyncHandle taken under the connection's lock,
// fdatasync outside it, before the commit counts as durable. So one group
// syncs while the next one writes. False if the log is not this VFS's (then
// commits sync themselves).
bool DeferLogSyncs(sqlite3* db, bool defer);
// A descriptor of `db`'s log to sync (the caller closes it), or -1 if the
// log is not this VFS's.
int LogSyncHandle(sqlite3* db);

}  // namespace inbox
