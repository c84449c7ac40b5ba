#include "inbox/sqlite_store.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "inbox/blank_report.h"
#include "inbox/list_page.h"
#include "inbox/notify/outbox.h"
#include "inbox/sqlite_statement.h"
#include "inbox/wal_batching.h"

namespace inbox {
namespace {

using sqlite::Exec;
using sqlite::Statement;
using sqlite::Throw;
using sqlite::Transaction;

// Version 3 adds the notices' outbox (inbox/notify/outbox.h); version 4 drops
// the digest's unique index (kSchema4); version 5 adds the notices' pending
// groups (the same outbox.h).
constexpr int kSchemaVersion = 5;

// Groups in flight: one writing, the rest waiting for the sync of the log.
constexpr size_t kGroupsSyncing = 8;

// Version 1. A running total of the bodies' bytes, kept by triggers so that
// every process writing the file (serve, import) sees the same figure.
// AUTOINCREMENT: an id once handed out never names another answer.
constexpr const char* kSchema1 = R"(
CREATE TABLE answers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_name TEXT NOT NULL,
  form TEXT NOT NULL,
  handle BLOB NOT NULL,
  body BLOB NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  read INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE totals (bytes INTEGER NOT NULL);
INSERT INTO totals VALUES (0);
CREATE TRIGGER answers_added AFTER INSERT ON answers
  BEGIN UPDATE totals SET bytes = bytes + length(NEW.body); END;
CREATE TRIGGER answers_removed AFTER DELETE ON answers
  BEGIN UPDATE totals SET bytes = bytes - length(OLD.body); END;
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE sessions (token_digest TEXT PRIMARY KEY, expires_at INTEGER NOT NULL);
)";

// Version 2: empty reports marked, and the counts the sysop's page shows kept
// beside the bytes, so that no page counts a hundred thousand rows. The index
// of what is not blank (its rows end in the id) pages past empty reports.
constexpr const char* kSchema2 = R"(
ALTER TABLE answers ADD COLUMN blank INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN answers INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN unread INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN blank INTEGER NOT NULL DEFAULT 0;
CREATE INDEX answers_blank ON answers (blank);
DROP TRIGGER answers_added;
DROP TRIGGER answers_removed;
)";
// The counts' triggers since version 2 (made again by version 4).
constexpr const char* kCountTriggers = R"(
CREATE TRIGGER answers_added AFTER INSERT ON answers
  BEGIN UPDATE totals SET bytes = bytes + length(NEW.body), answers = answers + 1,
    unread = unread + (NEW.read = 0), blank = blank + (NEW.blank <> 0); END;
CREATE TRIGGER answers_removed AFTER DELETE ON answers
  BEGIN UPDATE totals SET bytes = bytes - length(OLD.body), answers = answers - 1,
    unread = unread - (OLD.read = 0), blank = blank - (OLD.blank <> 0); END;
CREATE TRIGGER answers_read AFTER UPDATE OF read ON answers
  BEGIN UPDATE totals SET unread = unread + (OLD.read <> 0) - (NEW.read <> 0); END;
)";

// Version 4: the answers without the digest's unique index, which cost a
// page of its own, somewhere in the file, for each answer stored: the store
// keeps the digests in memory instead (Digests), and each writer reads the
// rows the others added before it adds its own. The rows keep their ids, and
// the sequence its highest (copied by Migrate).
constexpr const char* kSchema4 = R"(
CREATE TABLE answers_4 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_name TEXT NOT NULL,
  form TEXT NOT NULL,
  handle BLOB NOT NULL,
  body BLOB NOT NULL,
  digest TEXT NOT NULL,
  source TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  read INTEGER NOT NULL DEFAULT 0,
  blank INTEGER NOT NULL DEFAULT 0
);
INSERT INTO answers_4 SELECT id, file_name, form, handle, body, digest, source, received_at, read,
  blank FROM answers;
DROP TABLE answers;
ALTER TABLE answers_4 RENAME TO answers;
CREATE INDEX answers_blank ON answers (blank);
)";

// The digests of the answers stored, for the check that the same bytes are
// stored once: read from the file at the first write, then the rows other
// connections added (ids only grow) before each group. A hit is checked
// against the row itself, so a stale entry (a row removed, a group rolled
// back) or two digests sharing a hash never pass for a stored answer.
class Digests {
 public:
  // Inside the write transaction, before the group's look-ups; `rows` is
  // kSince, ready.
  static constexpr const char* kSince = "SELECT id, digest FROM answers WHERE id > ?";
  void Update(Statement& rows) {
    rows.Bind(1, upto_);
    while (rows.Step()) Add(rows.Bytes(1), rows.Int(0));
  }
  // The id stored with `digest`, or 0.
  int64_t Find(sqlite3* db, const std::string& digest) {
    auto [at, end] = ids_.equal_range(Key(digest));
    if (at == end) return 0;
    Statement row(db, "SELECT digest FROM answers WHERE id = ?");
    while (at != end) {
      row.Reset();
      row.Bind(1, at->second);
      if (!row.Step()) {
        at = ids_.erase(at);
        continue;
      }
      if (row.Bytes(0) == digest) return at->second;
      ++at;
    }
    return 0;
  }
  void Add(const std::string& digest, int64_t id) {
    ids_.emplace(Key(digest), id);
    upto_ = std::max(upto_, id);
  }
  // What a rolled-back group added is not in the file: the rows from
  // `upto` on are read anew (another writer may give their ids).
  int64_t Upto() const { return upto_; }
  void RolledBack(int64_t upto) { upto_ = upto; }

 private:
  static uint64_t Key(const std::string& digest) { return std::hash<std::string>{}(digest); }
  std::unordered_multimap<uint64_t, int64_t> ids_;
  int64_t upto_ = 0;
};

// Undoes what a group added to the digests unless its transaction committed.
class DigestsKept {
 public:
  explicit DigestsKept(Digests& digests) : digests_(digests), upto_(digests.Upto()) {}
  ~DigestsKept() {
    if (!committed_) digests_.RolledBack(upto_);
  }
  void Committed() { committed_ = true; }

 private:
  Digests& digests_;
  const int64_t upto_;
  bool committed_ = false;
};

// How big the write-ahead log may grow, from the room on the disk at start:
// a 64th of it, between 32 pages (a small disk keeps the log small beside the
// answers) and SQLite's own 1,000 (a large one copies seldom, which costs a
// sync of the file each time). The log is copied into the file by a thread of
// its own, not holding up the writer, once it holds `checkpoint_pages`;
// should that thread fall behind, the writer copies it itself at four times
// that. After a burst the log's file is cut back to `kept_bytes`: on a small
// disk `checkpoint_pages`; on a large one (1,000 pages) its largest, so that
// commits write over the file rather than grow it (a sync of a file that
// grew writes its size too, about a tenth of a sync's time more). New
// answers are refused (507) when less than `reserve_bytes` is left on the
// disk and in the file's free pages: what remains is for the log at its
// largest, its copy into the file, and the sysop's deletes.
struct LogLimits {
  explicit LogLimits(const std::string& path) {
    struct statvfs fs {};
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (statvfs(folder.empty() ? "." : folder.c_str(), &fs) == 0) {
      const int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
      checkpoint_pages = static_cast<int>(std::clamp<int64_t>(room / 4096 / 64, 32, 1000));
    }
    max_pages = 4 * checkpoint_pages;
    reserve_bytes = int64_t{max_pages} * 4096;
    kept_bytes = int64_t{checkpoint_pages < 1000 ? checkpoint_pages : max_pages} * 4096;
  }
  int checkpoint_pages = 1000, max_pages = 4000;
  int64_t reserve_bytes = 0, kept_bytes = 0;
};

// Commits on `db` leave the log's sync to the caller while this lasts.
class DeferredSyncs {
 public:
  DeferredSyncs(sqlite3* db, bool defer) : db_(defer ? db : nullptr) {
    if (db_ != nullptr) DeferLogSyncs(db_, true);
  }
  ~DeferredSyncs() {
    if (db_ != nullptr) DeferLogSyncs(db_, false);
  }
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;

 private:
  sqlite3* db_;
};

sqlite3* Connect(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX: each connection is used by one thread at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, BatchedWalVfs());
  if (rc != SQLITE_OK) {
    const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw StoreError("cannot open " + path + ": " + reason);
  }
  // Another process (import beside serve) may hold the write lock a while.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Only a file, or a name where none is yet: SQLite would open a device (or a
// folder's name) and fail later, or write where it must not.
void CheckIsFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw StoreError("cannot open " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    throw StoreError("cannot open " + path +
                     ": not a regular file (an inbox is a file of its own)");
}

int WalHook(void* store, sqlite3*, const char*, int pages);

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::string& path, int64_t max_bytes, const OpenOptions& options)
      : path_(path), max_bytes_(max_bytes), log_(path) {
    CheckIsFile(path);
    db_ = Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    try {
      Exec(db_, "PRAGMA journal_mode=WAL");
      Exec(db_, "PRAGMA synchronous=FULL");
      if (options.check) QuickCheck();
      {
        Statement page_size(db_, "PRAGMA page_size");
        if (page_size.Step()) page_size_ = page_size.Int(0);
      }
      Migrate();
      // Checkpoints run in their own thread (below), not in a commit.
      Exec(db_, "PRAGMA wal_autocheckpoint=0");
      Exec(db_, ("PRAGMA journal_size_limit=" + std::to_string(log_.kept_bytes)).c_str());
      checkpoints_ = Connect(path, SQLITE_OPEN_READWRITE);
      Exec(checkpoints_, "PRAGMA synchronous=FULL");
    } catch (const StoreDamaged& e) {
      sqlite3_close(checkpoints_);
      sqlite3_close(db_);
      throw StoreDamaged("cannot open " + path + ": " + Recovery() + " (" + e.what() + ")");
    } catch (const StoreError& e) {
      sqlite3_close(checkpoints_);
      sqlite3_close(db_);
      throw StoreError("cannot open " + path + ": " + e.what());
    }
    sqlite3_wal_hook(db_, WalHook, this);
    defers_syncs_ = DeferLogSyncs(db_, false);
    // The thread takes no signal: they are for the program's own (serve
    // waits for them in one thread of its choosing).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    checkpointer_ = std::thread([this] { Checkpoints(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~SqliteStore() override {
    {
      std::lock_guard lock(checkpoint_mutex_);
      stopping_ = true;
    }
    checkpoint_wanted_.notify_one();
    checkpointer_.join();
    sqlite3_close(checkpoints_);
    for (sqlite3* reader : readers_) sqlite3_close(reader);
    kept_ = {};
    sqlite3_close(db_);
  }

  std::vector<Stored> AddAll(const std::vector<NewAnswer>& answers) override {
    return AddGroup(answers, [] {});
  }
  std::vector<Stored> AddGroup(const std::vector<NewAnswer>& answers,
                               const std::function<void()>& written) override {
    std::unique_lock lock(mutex_);
    std::vector<Stored> stored;
    {
      // The group's commit leaves the log's sync to SyncLog, once the
      // connection is free for the next group.
      const DeferredSyncs deferred(db_, defers_syncs_);
      DigestsKept kept(digests_);
      Transaction transaction(db_);
      digests_.Update(Kept(kept_.since, Digests::kSince));
      int64_t added = 0;
      std::vector<int64_t> created;  // for notices
      const int64_t now = std::time(nullptr);
      Statement& insert = Kept(kept_.insert,
                               "INSERT INTO answers (file_name, form, handle, body, digest, "
                               "source, received_at, blank) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (const NewAnswer& a : answers) {
        if (const int64_t id = digests_.Find(db_, a.digest)) {
          stored.push_back({id, false});
          continue;
        }
        insert.Reset();
        insert.BindText(1, a.file_name).BindText(2, a.form).BindBlob(3, a.handle);
        insert.BindBlob(4, a.body).BindText(5, a.digest).BindText(6, a.source).Bind(7, now);
        insert.Bind(8, IsBlankReport(a.body) ? 1 : 0);
        insert.Step();
        stored.push_back({sqlite3_last_insert_rowid(db_), true});
        digests_.Add(a.digest, stored.back().id);
        added += static_cast<int64_t>(a.body.size());
        if (!notice_targets_.empty()) created.push_back(stored.back().id);
      }
      // Notices: the new answers', in their transaction (only when serve sends them).
      notify::EnqueueSqlite(db_, created);
      if (added > 0) {
        CheckCap();
        CheckRoom(added);
      }
      transaction.Commit();
      kept.Committed();
    }
    SyncLog(lock, written);
    return stored;
  }

  // Groups sync their log while the next one writes (SyncLog).
  size_t GroupsAtOnce() const override { return defers_syncs_ ? kGroupsSyncing : 1; }

  std::vector<AnswerSummary> List() override {
    return Reading([&](sqlite3* db) {
      Statement s(db,
                  "SELECT id, file_name, form, handle, length(body), received_at, read, blank "
                  "FROM answers ORDER BY id DESC");
      std::vector<AnswerSummary> list;
      while (s.Step()) list.push_back(Summary(s));
      return list;
    });
  }

  AnswerPage ListPage(const PageQuery& query) override {
    const PageRun run(query);
    const char* columns =
        "SELECT id, file_name, form, handle, length(body), received_at, read, blank FROM answers ";
    const std::string shown = query.hide_blank ? "blank = 0 AND " : "";
    const std::string page_sql =
        std::string(columns) + "WHERE " + shown +
        (run.forward ? "id > ?1 ORDER BY id ASC" : "id < ?1 ORDER BY id DESC") + " LIMIT ?2";
    const std::string beyond_sql = "SELECT 1 FROM answers WHERE " + shown +
                                   (run.forward ? "id <= ?1" : "id >= ?1") + " LIMIT 1";
    return Reading([&](sqlite3* db) {
      AnswerPage page;
      Statement totals(db, "SELECT answers, unread, blank FROM totals");
      if (totals.Step()) {
        page.total = totals.Int(0);
        page.unread = totals.Int(1);
        page.blank = totals.Int(2);
      }
      Statement rows(db, page_sql.c_str());
      rows.Bind(1, run.from).Bind(2, run.limit + 1);
      while (rows.Step()) page.answers.push_back(Summary(rows));
      Statement beyond(db, beyond_sql.c_str());
      beyond.Bind(1, run.from);
      run.Finish(page, run.HasStart() && beyond.Step());
      return page;
    });
  }

  std::optional<Answer> Get(int64_t id) override {
    return Reading([&](sqlite3* db) -> std::optional<Answer> {
      Statement s(db, (std::string(kFullColumns) + "WHERE id = ?").c_str());
      s.Bind(1, id);
      if (!s.Step()) return std::nullopt;
      return Full(s);
    });
  }

  bool MarkRead(int64_t id) override {
    return Change("UPDATE answers SET read = 1 WHERE id = ? AND read = 0", id) ||
           Get(id).has_value();
  }
  bool Remove(int64_t id) override {
    try {
      return Change("DELETE FROM answers WHERE id = ?", id);
    } catch (const StoreFull&) {
      // The disk filled up to the last byte (by something else than us): the
      // log copied into the file and cut to nothing makes room for the delete.
      Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
      return Change("DELETE FROM answers WHERE id = ?", id);
    }
  }

  std::string PasswordHash() override {
    return Reading([&](sqlite3* db) {
      Statement s(db, "SELECT value FROM settings WHERE key = 'password'");
      return s.Step() ? s.Bytes(0) : std::string();
    });
  }
  void SetPasswordHash(const std::string& encoded) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT OR REPLACE INTO settings (key, value) VALUES ('password', ?)");
    s.BindText(1, encoded).Step();
  }

  void AddSession(const std::string& token_digest, int64_t expires_at) override {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    // Expired sessions go as new ones come, so the table stays small.
    Statement prune(db_, "DELETE FROM sessions WHERE expires_at <= ?");
    prune.Bind(1, std::time(nullptr)).Step();
    Statement s(db_, "INSERT OR REPLACE INTO sessions (token_digest, expires_at) VALUES (?, ?)");
    s.BindText(1, token_digest).Bind(2, expires_at).Step();
    transaction.Commit();
  }
  bool SessionValid(const std::string& token_digest, int64_t now) override {
    return Reading([&](sqlite3* db) {
      Statement s(db, "SELECT 1 FROM sessions WHERE token_digest = ? AND expires_at > ?");
      s.BindText(1, token_digest).Bind(2, now);
      return s.Step();
    });
  }
  void RemoveSession(const std::string& token_digest) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "DELETE FROM sessions WHERE token_digest = ?");
    s.BindText(1, token_digest).Step();
  }

  // A page at a time, each in a read transaction of its own: nothing is held
  // between pages.
  void ForEachSummary(const std::function<void(const AnswerSummary&)>& each) override {
    int64_t before = std::numeric_limits<int64_t>::max();
    for (;;) {
      const std::vector<AnswerSummary> page = Reading([&](sqlite3* db) {
        Statement s(db,
                    "SELECT id, file_name, form, handle, length(body), received_at, read, blank "
                    "FROM answers WHERE id < ? ORDER BY id DESC LIMIT 256");
        s.Bind(1, before);
        std::vector<AnswerSummary> rows;
        while (s.Step()) rows.push_back(Summary(s));
        return rows;
      });
      if (page.empty()) return;
      for (const AnswerSummary& a : page) each(a);
      before = page.back().id;
    }
  }

  // Oldest first, by pages; where a page cannot be read (a damaged file), one
  // id at a time past the damage, each id that fails counted.
  int64_t ForEachAnswer(const std::function<void(const Answer&)>& each) override {
    constexpr size_t kPage = 64;
    int64_t after = 0, skipped = 0;
    for (;;) {
      std::vector<Answer> page;
      bool damaged = false;
      try {
        page = Reading([&](sqlite3* db) {
          Statement s(db,
                      (std::string(kFullColumns) + "WHERE id > ? ORDER BY id LIMIT 64").c_str());
          s.Bind(1, after);
          std::vector<Answer> rows;
          while (s.Step()) rows.push_back(Full(s));
          return rows;
        });
      } catch (const StoreError&) {
        damaged = true;
      }
      for (const Answer& a : page) each(a);
      if (!page.empty()) after = page.back().id;
      if (!damaged) {
        if (page.size() < kPage) return skipped;
        continue;
      }
      const int64_t last = HighestId(after);
      std::optional<Answer> found;
      while (!found && after < last) {
        ++after;
        try {
          found = Get(after);
        } catch (const StoreError&) {
          ++skipped;
        }
      }
      if (!found) return skipped;
      each(*found);
    }
  }

  std::vector<Stored> Restore(const std::vector<RestoredAnswer>& answers) override {
    std::lock_guard lock(mutex_);
    DigestsKept kept(digests_);
    Transaction transaction(db_);
    digests_.Update(Kept(kept_.since, Digests::kSince));
    std::vector<Stored> stored;
    int64_t added = 0;
    Statement insert(db_,
                     "INSERT INTO answers (file_name, form, handle, body, digest, source, "
                     "received_at, read, blank) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const RestoredAnswer& r : answers) {
      const NewAnswer& a = r.answer;
      if (const int64_t id = digests_.Find(db_, a.digest)) {
        stored.push_back({id, false});
        continue;
      }
      insert.Reset();
      insert.BindText(1, a.file_name).BindText(2, a.form).BindBlob(3, a.handle);
      insert.BindBlob(4, a.body).BindText(5, a.digest).BindText(6, a.source);
      insert.Bind(7, r.received_at).Bind(8, r.read ? 1 : 0).Bind(9, IsBlankReport(a.body) ? 1 : 0);
      insert.Step();
      stored.push_back({sqlite3_last_insert_rowid(db_), true});
      digests_.Add(a.digest, stored.back().id);
      added += static_cast<int64_t>(a.body.size());
    }
    if (added > 0) {
      CheckCap();
      CheckRoom(added);
    }
    transaction.Commit();
    kept.Committed();
    return stored;
  }

  // From the write-ahead log's hook, after each commit, on the writing
  // connection (SQLite's own automatic checkpoints run here too).
  void Committed(int pages) {
    // The other thread's checkpoints never finish while answers keep coming
    // (each copies what was there as it began): this one, between two of the
    // writer's commits, copies all, and the next commit starts the log anew.
    // Busy: the other thread is copying now, shortly done.
    // A checkpoint syncs the log before it copies into the file: not left
    // to SyncLog, whatever the commit that came here defers.
    if (pages >= log_.max_pages && defers_syncs_) DeferLogSyncs(db_, false);
    for (int tries = 0; pages >= log_.max_pages && tries < 100; ++tries) {
      if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
          SQLITE_BUSY)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard lock(checkpoint_mutex_);
      ++commits_;
      if (pages >= log_.checkpoint_pages) checkpoint_due_ = true;
    }
    checkpoint_wanted_.notify_one();
  }

 private:
  void QuickCheck() {
    Statement check(db_, "PRAGMA quick_check(1)");
    const std::string verdict = check.Step() ? check.Bytes(0) : "no answer";
    if (verdict != "ok") throw StoreDamaged("SQLite's check: " + verdict);
  }

  // How the sysop gets the answers out of a damaged file.
  std::string Recovery() const {
    return "the file is damaged. Stop every vexa-inbox using it, save what can still be read "
           "with \"vexa-inbox export DIR --database sqlite:" +
           path_ + "\" or \"sqlite3 " + path_ +
           " .recover | sqlite3 NEW.db\", then start on a new file (import the exported answers "
           "into it, or name NEW.db)";
  }

  void Migrate() {
    Transaction transaction(db_);
    Exec(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int64_t version = 0;
    {
      Statement get(db_, "SELECT version FROM schema_version");
      if (get.Step()) version = get.Int(0);
    }
    if (version > kSchemaVersion)
      throw StoreError("the database is of a newer vexa-inbox (schema " + std::to_string(version) +
                       ")");
    if (version < 1) {
      Exec(db_, kSchema1);
      Exec(db_, "INSERT INTO schema_version VALUES (1)");
    }
    if (version < 2) {
      Exec(db_, kSchema2);
      Exec(db_, kCountTriggers);
      Statement mark(db_, "UPDATE answers SET blank = 1 WHERE body IN (?, ?, ?)");
      for (int i = 0; i < 3; ++i) mark.BindBlob(i + 1, BlankReports()[i]);
      mark.Step();
      Exec(db_,
           "UPDATE totals SET answers = (SELECT count(*) FROM answers), "
           "unread = (SELECT count(*) FROM answers WHERE read = 0), "
           "blank = (SELECT count(*) FROM answers WHERE blank <> 0)");
      Exec(db_, "UPDATE schema_version SET version = 2");
    }
    if (version < 3) {
      Exec(db_, notify::kSqliteOutboxSchema);
      Exec(db_, "UPDATE schema_version SET version = 3");
    }
    // Version 5: the notices' pending groups. A file that stays at 3 (below)
    // has them all the same.
    if (version < 5) Exec(db_, notify::kSqlitePendingSchema);
    if (version == 4) Exec(db_, "UPDATE schema_version SET version = 5");
    transaction.Commit();
    if (version < 4) DropDigestIndex();
  }

  // Version 4 copies the answers into a new table: only with room on the
  // disk for a second copy beside the reserve. Without (or should the disk
  // fill meanwhile) the file stays at version 3, which works the same, a
  // little slower (the digests are checked in memory before the index
  // sees them), and the next start tries again.
  void DropDigestIndex() {
    struct statvfs fs {};
    Statement pages(db_, "PRAGMA page_count");
    if (statvfs(path_.c_str(), &fs) != 0 || !pages.Step()) return;
    const int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    if (room < 2 * pages.Int(0) * page_size_ + log_.reserve_bytes) return;
    pages.Reset();
    try {
      Transaction transaction(db_);
      // Dropping the table drops its row of the sequence: an id once given
      // must never come again, so the highest is put back.
      int64_t highest = 0;
      {
        Statement seq(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'answers'");
        if (seq.Step()) highest = seq.Int(0);
      }
      Exec(db_, kSchema4);
      Exec(db_, kCountTriggers);
      Exec(db_, "DELETE FROM sqlite_sequence WHERE name = 'answers'");
      Statement seq(db_, "INSERT INTO sqlite_sequence (name, seq) VALUES ('answers', ?)");
      seq.Bind(1, highest).Step();
      Exec(db_, ("UPDATE schema_version SET version = " + std::to_string(kSchemaVersion)).c_str());
      transaction.Commit();
    } catch (const StoreFull&) {
    }
  }

  // The commit's log to the disk, without holding the writing connection,
  // so that the next group writes meanwhile. A sync covers every commit
  // written before it began: a group that finds one begun after its commit
  // waits for that one; otherwise it syncs at once, beside any under way
  // (the kernel flushes them together: waiting for the last one to end
  // first made each answer wait for one and a half syncs). Answers found
  // stored already wait for this too (an earlier group may still be
  // syncing them).
  void SyncLog(std::unique_lock<std::mutex>& lock, const std::function<void()>& written) {
    const int fd = defers_syncs_ ? LogSyncHandle(db_) : -1;
    if (fd < 0) {  // synced in the commit (a log opened anew syncs its commits itself)
      lock.unlock();
      written();
      return;
    }
    const uint64_t mine = ++written_;
    lock.unlock();
    written();
    std::unique_lock sync(sync_mutex_);
    while (synced_ < mine) {
      if (sync_begun_ >= mine) {  // one under way covers it
        synced_wake_.wait(sync);
        continue;
      }
      const uint64_t covers = written_.load();
      sync_begun_ = std::max(sync_begun_, covers);
      sync.unlock();
      const int rc = fdatasync(fd);
      const int error = errno;
      sync.lock();
      if (rc == 0)
        synced_ = std::max(synced_, covers);
      else
        sync_begun_ = synced_;  // those who waited for it try for themselves
      synced_wake_.notify_all();
      if (rc != 0) {
        close(fd);
        throw StoreError(std::string("cannot sync the log: ") + std::strerror(error));
      }
    }
    sync.unlock();
    close(fd);
  }

  // New answers leave room on the disk for the log, a checkpoint and the
  // sysop's deletes: past it they are refused as the disk being full, before
  // SQLite would fail halfway. Pages freed by deletes count as room.
  void CheckCap() {
    if (max_bytes_ <= 0) return;
    Statement& total = Kept(kept_.total, "SELECT bytes FROM totals");
    const int64_t bytes = total.Step() ? total.Int(0) : 0;
    total.Reset();
    if (bytes > max_bytes_)
      throw StoreFull("the inbox is full (" + std::to_string(max_bytes_) + " bytes of answers)");
  }

  // The writing connection's statements of every group, prepared once
  // (SQLite's preparing them cost as much as a few answers' inserts),
  // reset for each use.
  struct KeptStatements {
    std::unique_ptr<Statement> since, insert, free_pages, total;
  };
  Statement& Kept(std::unique_ptr<Statement>& statement, const char* sql) {
    if (!statement) statement = std::make_unique<Statement>(db_, sql);
    statement->Reset();
    return *statement;
  }

  void CheckRoom(int64_t adding) {
    struct statvfs fs {};
    if (statvfs(path_.c_str(), &fs) != 0) return;
    int64_t room = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    Statement& free_pages = Kept(kept_.free_pages, "PRAGMA freelist_count");
    if (free_pages.Step()) room += free_pages.Int(0) * page_size_;
    free_pages.Reset();
    if (room - adding < log_.reserve_bytes)
      throw StoreFull("the disk is full (" + std::to_string(room) + " bytes left beside " + path_ +
                      ")");
  }

  void Checkpoints() {
    std::unique_lock lock(checkpoint_mutex_);
    uint64_t copied_at = 0;  // the commits up to the last checkpoint
    for (;;) {
      checkpoint_wanted_.wait(
          lock, [&] { return stopping_ || checkpoint_due_ || commits_ != copied_at; });
      if (stopping_) return;
      if (!checkpoint_due_) {
        // Too little for a checkpoint yet: one all the same once the writer
        // rests a moment, so that the log is in the file when the disk
        // fills up and a delete can start it anew in the space it has.
        const uint64_t seen = commits_;
        if (checkpoint_wanted_.wait_for(lock, std::chrono::milliseconds(200), [&] {
              return stopping_ || checkpoint_due_ || commits_ != seen;
            }))
          continue;
      }
      checkpoint_due_ = false;
      copied_at = commits_;
      lock.unlock();
      // PASSIVE: never waits for the writer or a reader; what it could not
      // copy now goes at the next one.
      int logged = 0, copied = 0;
      sqlite3_wal_checkpoint_v2(checkpoints_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
      lock.lock();
    }
  }

  // A checkpoint of the writing connection's own; while the other thread's
  // runs, SQLite says busy at once, without waiting: so it is tried again.
  void Checkpoint(int mode) {
    std::lock_guard lock(mutex_);
    for (int tries = 0;; ++tries) {
      const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr);
      if (rc == SQLITE_OK) return;
      if (rc != SQLITE_BUSY || tries == 100) Throw(db_, sqlite3_errmsg(db_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Runs `work` on a connection of its own, in a read transaction: it sees
  // one state of the file and holds up neither the writer nor other readers.
  template <typename Work>
  auto Reading(Work&& work) -> decltype(work(static_cast<sqlite3*>(nullptr))) {
    sqlite3* db = nullptr;
    {
      std::lock_guard lock(readers_mutex_);
      if (!readers_.empty()) {
        db = readers_.back();
        readers_.pop_back();
      }
    }
    if (db == nullptr) {
      db = Connect(path_, SQLITE_OPEN_READWRITE);
      sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    }
    struct Return {
      SqliteStore& store;
      sqlite3* db;
      ~Return() {
        std::lock_guard lock(store.readers_mutex_);
        store.readers_.push_back(db);
      }
    } give_back{*this, db};
    Transaction transaction(db, "BEGIN");
    auto result = work(db);
    transaction.Commit();
    return result;
  }

  static AnswerSummary Summary(Statement& s) {
    return {s.Int(0), s.Bytes(1), s.Bytes(2),    s.Bytes(3),
            s.Int(4), s.Int(5),   s.Int(6) != 0, s.Int(7) != 0};
  }

  // An answer whole, as kFullColumns selects it.
  static constexpr const char* kFullColumns =
      "SELECT id, file_name, form, handle, length(body), received_at, read, blank, body, digest, "
      "source FROM answers ";
  static Answer Full(Statement& s) {
    Answer a;
    static_cast<AnswerSummary&>(a) = Summary(s);
    a.body = s.Bytes(8);
    a.digest = s.Bytes(9);
    a.source = s.Bytes(10);
    return a;
  }

  // The highest id ever handed out (AUTOINCREMENT keeps it), or `at_least`
  // when even that cannot be read.
  int64_t HighestId(int64_t at_least) {
    try {
      return Reading([&](sqlite3* db) {
        Statement s(db, "SELECT seq FROM sqlite_sequence WHERE name = 'answers'");
        return s.Step() ? std::max(s.Int(0), at_least) : at_least;
      });
    } catch (const StoreError&) {
      return at_least;
    }
  }

  bool Change(const char* sql, int64_t id) {
    std::lock_guard lock(mutex_);
    Statement s(db_, sql);
    s.Bind(1, id).Step();
    // Counts only the rows the statement itself touched, not the trigger's update of totals. It is
    // read under the same lock, before another statement can overwrite it.
    return sqlite3_changes(db_) > 0;
  }

  const std::string path_;
  const int64_t max_bytes_;
  const LogLimits log_;
  std::mutex mutex_;                  // the writing connection's
  bool defers_syncs_ = false;         // commits leave the log's sync to SyncLog
  std::atomic<uint64_t> written_{0};  // commits written to the log, counted under mutex_
  std::mutex sync_mutex_;
  std::condition_variable synced_wake_;
  uint64_t synced_ = 0;      // the commits up to this one are on the disk
  uint64_t sync_begun_ = 0;  // the commits up to this one are in a sync begun
  sqlite3* db_ = nullptr;
  Digests digests_;      // under mutex_
  KeptStatements kept_;  // db_'s, under mutex_
  int64_t page_size_ = 4096;

  std::mutex readers_mutex_;
  std::vector<sqlite3*> readers_;  // idle

  sqlite3* checkpoints_ = nullptr;
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_due_ = false, stopping_ = false;
  uint64_t commits_ = 0;
  std::thread checkpointer_;
};

int WalHook(void* store, sqlite3*, const char*, int pages) {
  static_cast<SqliteStore*>(store)->Committed(pages);
  return SQLITE_OK;
}

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, int64_t max_bytes,
                                       const OpenOptions& options) {
  return std::make_unique<SqliteStore>(path, max_bytes, options);
}

std::unique_ptr<Store> OpenExistingSqliteStore(const std::string& path,
                                               const OpenOptions& options) {
  const std::string url = "sqlite:" + path;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) throw NoInbox("no inbox at " + url);
    throw StoreError("cannot open " + path + ": " + std::strerror(errno));
  }
  CheckIsFile(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(
        db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'", -1,
        &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc == SQLITE_DONE) throw NoInbox("no inbox at " + url);
  if (rc != SQLITE_ROW) throw StoreError("cannot open " + path + ": " + reason);
  return OpenSqliteStore(path, 0, options);
}

}  // namespace inbox
