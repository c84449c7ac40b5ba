#pragma once
// The outbox: one row for each notice of each answer, taken from there by
// the sender. The answers' transaction writes only one row for its whole
// group, the ids of its new answers, in a table of pending groups (so no
// notice is lost, nor made for an answer that was not stored); the sender
// expands each pending group into the rows of its notices, one for each
// target of its own options, in a transaction of its own, once.
//
// Each store keeps the tables in its own schema (the migration to version 3
// adds the outbox, to version 5 the pending groups); the sender and the
// command line reach them over a connection of their own, through Outbox.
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

// The pending groups (the migrations to version 5): no index but the key,
// so that the answers' transaction writes one row and one key. SQLite keeps
// the ids as decimal words parted by commas.
inline constexpr const char* kSqlitePendingSchema =
    "CREATE TABLE IF NOT EXISTS outbox_pending (id INTEGER PRIMARY KEY, answer_ids TEXT NOT NULL)";
inline constexpr const char* kPostgresPendingSchema =
    "CREATE TABLE IF NOT EXISTS inbox_outbox_pending (id bigserial PRIMARY KEY, "
    "answer_ids bigint[] NOT NULL)";

// Inside SqliteStore::AddAll's transaction: the group's new answers, pending.
void EnqueueSqlite(sqlite3* db, const std::vector<int64_t>& answer_ids);

// A WITH item of the PostgreSQL store's one statement for a group of
// answers: the new answers of `added` (id, created) as one pending group,
// none when the group made no new answer.
inline constexpr const char* kPostgresEnqueue =
    "notices AS (INSERT INTO inbox_outbox_pending (answer_ids) "
    "SELECT array_agg(a.id ORDER BY a.id) FROM added a WHERE a.created HAVING count(*) > 0)";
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

// A notice's state, as the list and the sysop's page show it. An answer
// whose group is not yet expanded has one state "pending", of no target
// (the sender that expands it decides them): due now.
struct NoticeState {
  std::string target, state;  // state: "pending", "waiting", "sent" or "failed"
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
  // Up to `most` pending groups, the oldest first, made into notices due now,
  // one for each of `targets` and each answer still stored, in one
  // transaction (on PostgreSQL one that waits for the disk); how many groups
  // it took. Two senders never take the same group.
  virtual size_t Expand(const std::vector<std::string>& targets, size_t most) = 0;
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
// "failed", "waiting HH:MM" (the next try, UTC) for the least advanced, or
// "waiting" while its group is pending.
std::string StateWord(const std::vector<NoticeState>& states);
// One line for each notice, for the sysop's answer page and list's notes:
// "mail: sent 2027-01-03 17:40:12 UTC", "hook: waiting, try 4 at ..., last:
// HTTP 503", "mail: failed after 3 tries: ...", "mail: waiting, due now"
// (pending; "notices: ..." without a target).
std::string StateLine(const NoticeState& state);

}  // namespace inbox::notify
