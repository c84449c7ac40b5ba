#pragma once
// The outbox: one row for each notice of each answer, written in the same
// transaction as the answer (so none is lost, nor made for an answer that
// was not stored), and taken from there by the sender after the commit.
//
// Each store keeps the table in its own schema (the migration to version 3
// adds it); the sender and the command line reach it over a connection of
// their own, through Outbox.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace inbox::notify {

// A Unix time as UTC text in strftime's `format`.
std::string UtcTime(int64_t seconds, const char* format);

// SQLite (sqlite_store.cpp's migration to version 3).
inline constexpr const char* kSqliteOutboxSchema = R"(
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  answer_id INTEGER NOT NULL,
  target TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting',
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  next_at INTEGER NOT NULL DEFAULT 0,
  done_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX outbox_due ON outbox (next_at) WHERE state = 'waiting';
CREATE INDEX outbox_answer ON outbox (answer_id);
)";

// PostgreSQL (postgres_store.cpp's migration to version 3).
inline constexpr const char* kPostgresOutboxSchema = R"(
CREATE TABLE inbox_outbox (
  id bigserial PRIMARY KEY,
  answer_id bigint NOT NULL,
  target text NOT NULL,
  state text NOT NULL DEFAULT 'waiting',
  attempts integer NOT NULL DEFAULT 0,
  created_at bigint NOT NULL,
  next_at bigint NOT NULL DEFAULT 0,
  done_at bigint NOT NULL DEFAULT 0,
  last_error text NOT NULL DEFAULT ''
);
CREATE INDEX inbox_outbox_due ON inbox_outbox (next_at) WHERE state = 'waiting';
CREATE INDEX inbox_outbox_answer ON inbox_outbox (answer_id);
)";

// Inside SqliteStore::AddAll's transaction: the new answers' notices, due now.
void EnqueueSqlite(sqlite3* db, const std::vector<int64_t>& answer_ids,
                   const std::vector<std::string>& targets);

// A WITH item of the PostgreSQL store's one statement for a group of
// answers: a notice due now for each new answer of `added` (id, created) and
// each target of $14, an array literal (PostgresArray).
inline constexpr const char* kPostgresEnqueue =
    "notices AS (INSERT INTO inbox_outbox (answer_id, target, created_at) "
    "SELECT a.id, t, extract(epoch FROM now())::bigint "
    "FROM added a, unnest($14::text[]) t WHERE a.created)";
// {a,b,c}: for ids and for the targets' plain words.
std::string PostgresArray(const std::vector<std::string>& items);
// {"a","b\"c"}: for any texts.
std::string PostgresTextArray(const std::vector<std::string>& items);

// A notice on its way.
struct Notice {
  int64_t id = 0, answer_id = 0;
  std::string target;  // "mail" or "hook"
  int attempts = 0;    // failed tries so far
  int64_t created_at = 0;
};

// What became of one try.
struct Outcome {
  enum Kind { kSent, kRetry, kFailed } kind = kSent;
  int64_t next_at = 0;  // kRetry
  std::string error;    // kRetry, kFailed
};

struct Tried {
  Notice notice;
  Outcome outcome;
};

// What Record writes for one outcome: the state, the attempts it adds, the
// next try and when it was done.
struct OutcomeColumns {
  const char* state;
  int attempts_added;
  int64_t next_at, done_at;
};
OutcomeColumns ColumnsOf(const Outcome& outcome, int64_t now);

// A notice's state, as the list and the sysop's page show it.
struct NoticeState {
  std::string target, state;  // state: "waiting", "sent" or "failed"
  int attempts = 0;
  int64_t next_at = 0, done_at = 0;
  std::string error;
};

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Whether this process may send (on SQLite one sender at a time, held by a
  // lock on a file beside the database; taken over when its holder ends).
  virtual bool MaySend() { return true; }
  // Up to `most` notices due at `now`, the longest due first, held for this
  // sender alone until Record.
  virtual std::vector<Notice> ClaimDue(int64_t now, size_t most) = 0;
  // The outcomes of claimed notices, all in one transaction, which lets go of
  // the claim: the claimed notices not among them stay as they were.
  virtual void Record(const std::vector<Tried>& tried, int64_t now) = 0;
  // When the next waiting notice is due; none when nothing waits.
  virtual std::optional<int64_t> NextDue() = 0;
  // Each answer's notices, by answer id.
  virtual std::map<int64_t, std::vector<NoticeState>> States(const std::vector<int64_t>& ids) = 0;
};

// Over a connection of its own to the inbox at `url` ("sqlite:PATH" or
// "postgresql://..."), whose store was opened (and migrated) first. Throws
// StoreError.
std::unique_ptr<Outbox> OpenOutbox(const std::string& url);
std::unique_ptr<Outbox> OpenSqliteOutbox(const std::string& path);
std::unique_ptr<Outbox> OpenPostgresOutbox(const std::string& url);

// One line for `vexa-inbox list`'s NOTICE column: "-" (none), "sent",
// "failed", or "waiting HH:MM" (the next try, UTC) for the least advanced.
std::string StateWord(const std::vector<NoticeState>& states);
// One line for each notice, for the sysop's answer page and list's notes:
// "mail: sent 2027-01-03 17:40:12 UTC", "hook: waiting, try 4 at ..., last:
// HTTP 503", "mail: failed after 3 tries: ...".
std::string StateLine(const NoticeState& state);

}  // namespace inbox::notify
