#include "inbox/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "inbox/notify/outbox.h"

namespace inbox {
namespace {

// Version 2 adds the notices' outbox (inbox/notify/outbox.h).
constexpr int kSchemaVersion = 2;

// Version 1. A running total of the bodies' bytes, kept by triggers so that
// every process writing the file (serve, import) sees the same figure.
// AUTOINCREMENT: an id once handed out never names another answer.
constexpr const char* kSchema = R"(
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

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& BindText(int i, const std::string& v) {
    Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& BindBlob(int i, const std::string& v) {
    Check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Ready to be bound and stepped again.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // True while there is a row.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Bytes(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail();
  }
  [[noreturn]] void Fail() { throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::string& path, int64_t max_bytes) : max_bytes_(max_bytes) {
    // NOMUTEX: this class serialises its calls itself.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw StoreError("cannot open " + path + ": " + reason);
    }
    try {
      // Another process (import beside serve) may hold the write lock a while.
      sqlite3_busy_timeout(db_, 5000);
      Exec("PRAGMA journal_mode=WAL");
      Exec("PRAGMA synchronous=FULL");
      Migrate();
    } catch (const StoreError& e) {
      sqlite3_close(db_);
      throw StoreError("cannot open " + path + ": " + e.what());
    }
  }
  ~SqliteStore() override { sqlite3_close(db_); }

  std::vector<Stored> AddAll(const std::vector<NewAnswer>& answers) override {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    std::vector<Stored> stored;
    int64_t added = 0;
    const int64_t now = std::time(nullptr);
    // Prepared once for the group, which is what the writer hands in.
    Statement find(db_, "SELECT id FROM answers WHERE digest = ?");
    Statement insert(db_,
                     "INSERT INTO answers (file_name, form, handle, body, digest, source, "
                     "received_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (const NewAnswer& a : answers) {
      find.Reset();
      find.BindText(1, a.digest);
      if (find.Step()) {
        stored.push_back({find.Int(0), false});
        continue;
      }
      insert.Reset();
      insert.BindText(1, a.file_name).BindText(2, a.form).BindBlob(3, a.handle);
      insert.BindBlob(4, a.body).BindText(5, a.digest).BindText(6, a.source).Bind(7, now);
      insert.Step();
      stored.push_back({sqlite3_last_insert_rowid(db_), true});
      added += static_cast<int64_t>(a.body.size());
      // Notices: the answer's, in its transaction (only when serve sends them).
      if (!notice_targets_.empty()) notify::EnqueueSqlite(db_, stored.back().id, notice_targets_);
    }
    if (max_bytes_ > 0 && added > 0) {
      Statement total(db_, "SELECT bytes FROM totals");
      if (total.Step() && total.Int(0) > max_bytes_)
        throw StoreFull("the inbox is full (" + std::to_string(max_bytes_) + " bytes of answers)");
    }
    transaction.Commit();
    return stored;
  }

  std::vector<AnswerSummary> List() override {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "SELECT id, file_name, form, handle, length(body), received_at, read FROM answers "
                "ORDER BY id DESC");
    std::vector<AnswerSummary> list;
    while (s.Step()) list.push_back(Summary(s));
    return list;
  }

  std::optional<Answer> Get(int64_t id) override {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "SELECT id, file_name, form, handle, length(body), received_at, read, body, "
                "digest, source FROM answers WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    Answer a;
    static_cast<AnswerSummary&>(a) = Summary(s);
    a.body = s.Bytes(7);
    a.digest = s.Bytes(8);
    a.source = s.Bytes(9);
    return a;
  }

  bool MarkRead(int64_t id) override {
    return Change("UPDATE answers SET read = 1 WHERE id = ?", id);
  }
  bool Remove(int64_t id) override { return Change("DELETE FROM answers WHERE id = ?", id); }

  std::string PasswordHash() override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT value FROM settings WHERE key = 'password'");
    return s.Step() ? s.Bytes(0) : std::string();
  }
  void SetPasswordHash(const std::string& encoded) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT OR REPLACE INTO settings (key, value) VALUES ('password', ?)");
    s.BindText(1, encoded).Step();
  }

  void AddSession(const std::string& token_digest, int64_t expires_at) override {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this);
    // Expired sessions go as new ones come, so the table stays small.
    Statement prune(db_, "DELETE FROM sessions WHERE expires_at <= ?");
    prune.Bind(1, std::time(nullptr)).Step();
    Statement s(db_, "INSERT OR REPLACE INTO sessions (token_digest, expires_at) VALUES (?, ?)");
    s.BindText(1, token_digest).Bind(2, expires_at).Step();
    transaction.Commit();
  }
  bool SessionValid(const std::string& token_digest, int64_t now) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT 1 FROM sessions WHERE token_digest = ? AND expires_at > ?");
    s.BindText(1, token_digest).Bind(2, now);
    return s.Step();
  }
  void RemoveSession(const std::string& token_digest) override {
    std::lock_guard lock(mutex_);
    Statement s(db_, "DELETE FROM sessions WHERE token_digest = ?");
    s.BindText(1, token_digest).Step();
  }

  // A page at a time under the lock, so that serve's writer in the same
  // process waits for one page at most.
  void ForEachSummary(const std::function<void(const AnswerSummary&)>& each) override {
    int64_t before = std::numeric_limits<int64_t>::max();
    for (;;) {
      std::vector<AnswerSummary> page;
      {
        std::lock_guard lock(mutex_);
        Statement s(db_,
                    "SELECT id, file_name, form, handle, length(body), received_at, read FROM "
                    "answers WHERE id < ? ORDER BY id DESC LIMIT 256");
        s.Bind(1, before);
        while (s.Step()) page.push_back(Summary(s));
      }
      if (page.empty()) return;
      for (const AnswerSummary& a : page) each(a);
      before = page.back().id;
    }
  }

  // Oldest first, by pages; where a page cannot be read (a damaged file), one
  // id at a time past the damage, each id that fails counted.
  int64_t ForEachAnswer(const std::function<void(const Answer&)>& each) override {
    constexpr int kPage = 64;
    int64_t after = 0, skipped = 0;
    for (;;) {
      std::vector<Answer> page;
      bool damaged = false;
      {
        std::lock_guard lock(mutex_);
        try {
          Statement s(db_,
                      "SELECT id, file_name, form, handle, length(body), received_at, read, body, "
                      "digest, source FROM answers WHERE id > ? ORDER BY id LIMIT 64");
          s.Bind(1, after);
          while (s.Step()) page.push_back(Full(s));
        } catch (const StoreError&) {
          damaged = true;
        }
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
        std::lock_guard lock(mutex_);
        try {
          Statement s(db_,
                      "SELECT id, file_name, form, handle, length(body), received_at, read, body, "
                      "digest, source FROM answers WHERE id = ?");
          s.Bind(1, after);
          if (s.Step()) found = Full(s);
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
    Transaction transaction(*this);
    std::vector<Stored> stored;
    int64_t added = 0;
    Statement find(db_, "SELECT id FROM answers WHERE digest = ?");
    Statement insert(db_,
                     "INSERT INTO answers (file_name, form, handle, body, digest, source, "
                     "received_at, read) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (const RestoredAnswer& r : answers) {
      const NewAnswer& a = r.answer;
      find.Reset();
      find.BindText(1, a.digest);
      if (find.Step()) {
        stored.push_back({find.Int(0), false});
        continue;
      }
      insert.Reset();
      insert.BindText(1, a.file_name).BindText(2, a.form).BindBlob(3, a.handle);
      insert.BindBlob(4, a.body).BindText(5, a.digest).BindText(6, a.source);
      insert.Bind(7, r.received_at).Bind(8, r.read ? 1 : 0);
      insert.Step();
      stored.push_back({sqlite3_last_insert_rowid(db_), true});
      added += static_cast<int64_t>(a.body.size());
    }
    if (max_bytes_ > 0 && added > 0) {
      Statement total(db_, "SELECT bytes FROM totals");
      if (total.Step() && total.Int(0) > max_bytes_)
        throw StoreFull("the inbox is full (" + std::to_string(max_bytes_) + " bytes of answers)");
    }
    transaction.Commit();
    return stored;
  }

 private:
  static Answer Full(Statement& s) {
    Answer a;
    static_cast<AnswerSummary&>(a) = Summary(s);
    a.body = s.Bytes(7);
    a.digest = s.Bytes(8);
    a.source = s.Bytes(9);
    return a;
  }

  // The highest id ever handed out (AUTOINCREMENT keeps it), or `at_least`
  // when even that cannot be read.
  int64_t HighestId(int64_t at_least) {
    std::lock_guard lock(mutex_);
    try {
      Statement s(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'answers'");
      if (s.Step()) return std::max(s.Int(0), at_least);
    } catch (const StoreError&) {
    }
    return at_least;
  }

  // Rolls back unless committed: an exception leaves nothing half stored.
  class Transaction {
   public:
    explicit Transaction(SqliteStore& store) : store_(store) { store_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
      if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
      store_.Exec("COMMIT");
      done_ = true;
    }

   private:
    SqliteStore& store_;
    bool done_ = false;
  };

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw StoreError("SQLite: " + message);
    }
  }

  void Migrate() {
    Transaction transaction(*this);
    Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int64_t version = 0;
    {
      Statement get(db_, "SELECT version FROM schema_version");
      if (get.Step()) version = get.Int(0);
    }
    if (version > kSchemaVersion)
      throw StoreError("the database is of a newer vexa-inbox (schema " + std::to_string(version) +
                       ")");
    if (version == 0) {
      Exec(kSchema);
      Exec("INSERT INTO schema_version VALUES (1)");
      version = 1;
    }
    if (version == 1) {
      Exec(notify::kSqliteOutboxSchema);
      Exec("UPDATE schema_version SET version = 2");
    }
    transaction.Commit();
  }

  static AnswerSummary Summary(Statement& s) {
    return {s.Int(0), s.Bytes(1), s.Bytes(2), s.Bytes(3), s.Int(4), s.Int(5), s.Int(6) != 0};
  }

  bool Change(const char* sql, int64_t id) {
    std::lock_guard lock(mutex_);
    Statement s(db_, sql);
    s.Bind(1, id).Step();
    return sqlite3_changes(db_) > 0;
  }

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  int64_t max_bytes_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, int64_t max_bytes) {
  return std::make_unique<SqliteStore>(path, max_bytes);
}

std::unique_ptr<Store> OpenExistingSqliteStore(const std::string& path) {
  const std::string url = "sqlite:" + path;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) throw NoInbox("no inbox at " + url);
    throw StoreError("cannot open " + path + ": " + std::strerror(errno));
  }
  // Read-only and without creating anything: is it an inbox at all?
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
  return OpenSqliteStore(path, 0);
}

}  // namespace inbox
