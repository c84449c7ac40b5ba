// The outbox in the SQLite inbox. One sender at a time: serve takes a lock on
// a file beside the database, so a second serve on the same file leaves its
// notices to the first, and takes over once that one ends (even by kill -9,
// which lets the lock go).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "inbox/notify/outbox.h"
#include "inbox/sqlite_statement.h"
#include "inbox/store.h"

namespace inbox::notify {
namespace {

using sqlite::Statement;

// A pending group's ids, as EnqueueSqlite writes them.
std::vector<int64_t> ParseIds(const std::string& text) {
  std::vector<int64_t> ids;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    ids.push_back(std::strtoll(text.c_str() + at, nullptr, 10));
    at = end + 1;
  }
  return ids;
}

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

  // Only the holder of the sender lock expands, so no other takes the same
  // groups. The commit need not wait for the disk either: what a power cut
  // loses of the log is its last transactions whole, so a group lost with
  // its expansion is pending again, and its notices are made then.
  size_t Expand(const std::vector<std::string>& targets, size_t most) override {
    std::lock_guard lock(mutex_);
    {
      // A read first: the write lock only when there is something to take,
      // so that an idle sender never holds up the answers' writer.
      Statement any(db_, "SELECT EXISTS (SELECT 1 FROM outbox_pending)");
      if (!any.Step() || any.Int(0) == 0) return 0;
    }
    sqlite::Transaction transaction(db_);
    Statement groups(db_, "SELECT id, answer_ids FROM outbox_pending ORDER BY id LIMIT ?");
    groups.Bind(1, static_cast<int64_t>(most));
    // A deleted answer gets no notice.
    Statement insert(db_,
                     "INSERT INTO outbox (answer_id, target, created_at) "
                     "SELECT id, ?, ? FROM answers WHERE id = ?");
    const int64_t now = std::time(nullptr);
    size_t taken = 0;
    int64_t last = 0;
    while (groups.Step()) {
      ++taken;
      last = groups.Int(0);
      for (const int64_t id : ParseIds(groups.Bytes(1)))
        for (const std::string& target : targets) {
          insert.Reset();
          insert.BindText(1, target).Bind(2, now).Bind(3, id).Step();
        }
    }
    if (taken == 0) return 0;
    // No group is written meanwhile (the transaction holds the write lock).
    Statement done(db_, "DELETE FROM outbox_pending WHERE id <= ?");
    done.Bind(1, last).Step();
    transaction.Commit();
    return taken;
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
    // The pending groups are few (the sender expands them as they come).
    {
      const std::set<int64_t> asked(ids.begin(), ids.end());
      Statement pending(db_, "SELECT answer_ids FROM outbox_pending");
      while (pending.Step())
        for (const int64_t id : ParseIds(pending.Bytes(0)))
          if (asked.count(id)) states[id].push_back({"", "pending", 0, 0, 0, ""});
    }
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

void EnqueueSqlite(sqlite3* db, const std::vector<int64_t>& answer_ids) {
  if (answer_ids.empty()) return;
  std::string ids;
  for (const int64_t id : answer_ids) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(id);
  }
  Statement q(db, "INSERT INTO outbox_pending (answer_ids) VALUES (?)");
  q.BindText(1, ids).Step();
}

std::unique_ptr<Outbox> OpenSqliteOutbox(const std::string& path) {
  return std::make_unique<SqliteOutbox>(path);
}

}  // namespace inbox::notify
