// The outbox in the SQLite inbox. One sender at a time: serve takes a lock on
// a file beside the database, so a second serve on the same file leaves its
// notices to the first, and takes over once that one ends (even by kill -9,
// which lets the lock go).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "inbox/notify/outbox.h"
#include "inbox/sqlite_statement.h"
#include "inbox/store.h"

namespace inbox::notify {
namespace {

using sqlite::Statement;

class SqliteOutbox final : public Outbox {
 public:
  explicit SqliteOutbox(const std::string& path) : lock_path_(path + ".notices.lock") {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("cannot open " + path + ": " + reason);
    }
    sqlite3_busy_timeout(db_, 5000);
    // The outcomes need not wait for the disk: a kill -9 loses none of them
    // (the log is written at each commit), and a power cut that loses the
    // last ones only sends those notices again, as a crash mid-send would.
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  ~SqliteOutbox() override {
    sqlite3_close(db_);
    if (lock_ >= 0) close(lock_);
  }

  bool MaySend() override {
    std::lock_guard lock(mutex_);
    if (lock_ >= 0) return true;
    const int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    lock_ = fd;
    return true;
  }

  // One sender holds the file's lock: what it reads is its own until Record.
  std::vector<Notice> ClaimDue(int64_t now, size_t most) override {
    std::lock_guard lock(mutex_);
    Statement q(db_,
                "SELECT id, answer_id, target, attempts, created_at FROM outbox "
                "WHERE state = 'waiting' AND next_at <= ? ORDER BY next_at, id LIMIT ?");
    q.Bind(1, now).Bind(2, static_cast<int64_t>(most));
    std::vector<Notice> due;
    while (q.Step())
      due.push_back({q.Int(0), q.Int(1), q.Bytes(2), static_cast<int>(q.Int(3)), q.Int(4)});
    return due;
  }

  // One short write transaction for them all: each one the answers' writer
  // may meet costs it a pause of SQLite's busy handler.
  void Record(const std::vector<Tried>& tried, int64_t now) override {
    if (tried.empty()) return;
    std::lock_guard lock(mutex_);
    sqlite::Transaction transaction(db_);
    Statement q(db_,
                "UPDATE outbox SET state = ?, attempts = attempts + ?, next_at = ?, done_at = ?, "
                "last_error = ? WHERE id = ?");
    for (const Tried& t : tried) {
      const OutcomeColumns c = ColumnsOf(t.outcome, now);
      q.Reset();
      q.BindText(1, c.state).Bind(2, c.attempts_added).Bind(3, c.next_at).Bind(4, c.done_at);
      q.BindText(5, t.outcome.error).Bind(6, t.notice.id).Step();
    }
    transaction.Commit();
  }

  std::optional<int64_t> NextDue() override {
    std::lock_guard lock(mutex_);
    Statement q(db_, "SELECT coalesce(min(next_at), -1) FROM outbox WHERE state = 'waiting'");
    if (!q.Step() || q.Int(0) < 0) return std::nullopt;
    return q.Int(0);
  }

  std::map<int64_t, std::vector<NoticeState>> States(const std::vector<int64_t>& ids) override {
    std::lock_guard lock(mutex_);
    std::map<int64_t, std::vector<NoticeState>> states;
    for (const int64_t id : ids) {
      Statement one(db_,
                    "SELECT answer_id, target, state, attempts, next_at, done_at, last_error FROM "
                    "outbox WHERE answer_id = ? ORDER BY id");
      one.Bind(1, id);
      while (one.Step())
        states[id].push_back({one.Bytes(1), one.Bytes(2), static_cast<int>(one.Int(3)), one.Int(4),
                              one.Int(5), one.Bytes(6)});
    }
    return states;
  }

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  const std::string lock_path_;
  int lock_ = -1;
};

}  // namespace

void EnqueueSqlite(sqlite3* db, const std::vector<int64_t>& answer_ids,
                   const std::vector<std::string>& targets) {
  if (answer_ids.empty() || targets.empty()) return;
  // One statement for all of an answer's targets, prepared once for the group.
  std::string sql = "INSERT INTO outbox (answer_id, target, created_at) VALUES ";
  for (size_t n = 0; n < targets.size(); ++n)
    sql += (n ? ", (?1, ?" : "(?1, ?") + std::to_string(n + 3) + ", ?2)";
  Statement q(db, sql.c_str());
  const int64_t now = std::time(nullptr);
  for (const int64_t id : answer_ids) {
    q.Reset();
    q.Bind(1, id).Bind(2, now);
    for (size_t n = 0; n < targets.size(); ++n) q.BindText(static_cast<int>(n) + 3, targets[n]);
    q.Step();
  }
}

std::unique_ptr<Outbox> OpenSqliteOutbox(const std::string& path) {
  return std::make_unique<SqliteOutbox>(path);
}

}  // namespace inbox::notify
