#include "inbox/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "inbox/blank_report.h"
#include "inbox/list_page.h"
#include "inbox/notify/outbox.h"

namespace inbox {
namespace {

// Version 1: answers, the one row of shared state (bytes stored, password),
// sessions. Version 2: empty reports marked, and the counts the sysop's page
// shows kept in the shared state, so that no page counts every row.
// Version 3: the notices' outbox (inbox/notify/outbox.h). Version 4: the
// counts in rows of their own, one for each connection that changed them
// (summed when read), so that concurrent writers share no row. Version 5:
// the notices' pending groups (the same outbox.h).
constexpr int kSchemaVersion = 5;

// Advisory lock keys ("vexa" and a number): the first serialises schema
// changes of processes starting at once. Writers take none: each changes
// only its own row of counts.
constexpr std::string_view kMigrationLock = "1986358881000001";
// With a slot number, held by a connection for its life: the row of counts
// it changes. Keys of two numbers never meet those of one.
constexpr std::string_view kSlotLockClass = "1986358881";
constexpr int kMostSlots = 4096;

// A serve process's threads share these connections: the writer's groups in
// flight (GroupsAtOnce) and the sysop's pages beside them. Each group waits
// for its commit's flush; the more of them wait for the same flush, the more
// one flush covers (8 groups took 0.35 to 0.37 of pgbench's rate on this
// machine's disk, 16 about 0.43, 24 and 32 about 0.5).
constexpr size_t kGroupsAtOnce = 24;
constexpr size_t kMaxConnections = kGroupsAtOnce + 8;

constexpr const char* kCreateSchema = R"(
CREATE TABLE inbox_answers (
  id bigserial PRIMARY KEY,
  file_name text NOT NULL,
  form text NOT NULL,
  handle bytea NOT NULL,
  body bytea NOT NULL,
  digest text NOT NULL UNIQUE,
  source text NOT NULL,
  size bigint NOT NULL,
  received_at bigint NOT NULL,
  read boolean NOT NULL DEFAULT false
);
CREATE INDEX inbox_answers_newest ON inbox_answers (received_at DESC, id DESC);
CREATE TABLE inbox_state (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  body_bytes bigint NOT NULL DEFAULT 0,
  password_hash text NOT NULL DEFAULT ''
);
INSERT INTO inbox_state DEFAULT VALUES;
CREATE TABLE inbox_sessions (
  token_digest text PRIMARY KEY,
  expires_at bigint NOT NULL
);
)";

// The index of what is not blank pages past empty reports; its new entries,
// like the primary key's, go at its end.
constexpr const char* kSchema2 = R"(
ALTER TABLE inbox_answers ADD COLUMN blank boolean NOT NULL DEFAULT false;
ALTER TABLE inbox_state ADD COLUMN answers bigint NOT NULL DEFAULT 0,
  ADD COLUMN unread bigint NOT NULL DEFAULT 0, ADD COLUMN blank bigint NOT NULL DEFAULT 0;
CREATE INDEX inbox_answers_shown ON inbox_answers (id) WHERE NOT blank;
)";

// The counts move out of the one shared row; the password stays there.
constexpr const char* kSchema4 = R"(
CREATE TABLE inbox_counts (
  slot integer PRIMARY KEY,
  body_bytes bigint NOT NULL DEFAULT 0,
  answers bigint NOT NULL DEFAULT 0,
  unread bigint NOT NULL DEFAULT 0,
  blank bigint NOT NULL DEFAULT 0
);
INSERT INTO inbox_counts (slot, body_bytes, answers, unread, blank)
  SELECT 0, body_bytes, answers, unread, blank FROM inbox_state;
ALTER TABLE inbox_state DROP COLUMN body_bytes, DROP COLUMN answers, DROP COLUMN unread,
  DROP COLUMN blank;
)";

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnectionFree {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};

// A statement's parameter: text, or bytes sent as they are (bytea).
struct Param {
  std::string_view value;
  bool binary = false;
};
Param Bytes(std::string_view value) {
  return {value, true};
}

// Results come in binary form: bytea as its bytes, bigint as 8 bytes in
// network order, boolean as one byte.
std::string Text(const Result& result, int row, int column) {
  return std::string(PQgetvalue(result.get(), row, column),
                     static_cast<size_t>(PQgetlength(result.get(), row, column)));
}
int64_t Int8(const Result& result, int row, int column) {
  if (PQgetlength(result.get(), row, column) != 8)
    throw StoreError("unexpected column from PostgreSQL");
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result.get(), row, column));
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return static_cast<int64_t>(value);
}
bool Bool(const Result& result, int row, int column) {
  return PQgetlength(result.get(), row, column) == 1 && PQgetvalue(result.get(), row, column)[0];
}

// A one-dimensional array in PostgreSQL's binary form, of elements of the
// type `oid` given as their own binary forms (NULL as none).
class Array {
 public:
  explicit Array(uint32_t oid) : oid_(oid) {}
  void Add(std::string_view element) {
    Int32(static_cast<int32_t>(element.size()));
    elements_.append(element);
    ++count_;
  }
  void AddNull() {
    Int32(-1);
    nulls_ = true;
    ++count_;
  }
  void Add(int64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (56 - 8 * i));
    Add(std::string_view(bytes, 8));
  }
  void Add(bool value) {
    const char byte = value ? 1 : 0;
    Add(std::string_view(&byte, 1));
  }
  // The whole array; the parameter points into it.
  Param Bound() {
    whole_.clear();
    const auto put = [&](uint32_t word) {
      for (int shift = 24; shift >= 0; shift -= 8) whole_ += static_cast<char>(word >> shift);
    };
    put(count_ ? 1 : 0);
    put(nulls_ ? 1 : 0);
    put(oid_);
    if (count_) {
      put(count_);
      put(1);  // the lower bound
    }
    whole_ += elements_;
    return Bytes(whole_);
  }

 private:
  void Int32(int32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      elements_ += static_cast<char>(static_cast<uint32_t>(value) >> shift);
  }
  uint32_t oid_, count_ = 0;
  bool nulls_ = false;
  std::string elements_, whole_;
};
// The element types' oids (pg_type).
constexpr uint32_t kBool = 16, kBytea = 17, kInt8 = 20, kText = 25;

// The end of an INSERT into inbox_counts (as c): the row's counts grow by
// those given.
constexpr const char* kAddToCounts =
    "ON CONFLICT (slot) DO UPDATE SET body_bytes = c.body_bytes + EXCLUDED.body_bytes, "
    "answers = c.answers + EXCLUDED.answers, unread = c.unread + EXCLUDED.unread, "
    "blank = c.blank + EXCLUDED.blank";

// One connection, used by one thread at a time.
class Session {
 public:
  explicit Session(PGconn* connection) : connection_(connection) {}

 private:
  // Parameters as libpq takes them.
  struct Bound {
    template <typename Params>
    explicit Bound(const Params& params) {
      texts.reserve(params.size());
      for (const Param& param : params) {
        values.push_back(param.binary ? param.value.data()
                                      : texts.emplace_back(param.value).c_str());
        lengths.push_back(static_cast<int>(param.value.size()));
        formats.push_back(param.binary ? 1 : 0);
      }
    }
    int count() const { return static_cast<int>(values.size()); }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<std::string> texts;  // a text parameter must end in a NUL
  };

  std::string Message(const PGresult* result) const {
    std::string message = result ? PQresultErrorMessage(result) : "";
    if (message.empty()) message = PQerrorMessage(connection_.get());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  StoreError Failure() const { return StoreError("PostgreSQL: " + Message(nullptr)); }
  Result Checked(Result result) {
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const auto field = [&](int code) {
        const char* value = result ? PQresultErrorField(result.get(), code) : nullptr;
        return std::string(value ? value : "");
      };
      failed_state_ = field(PG_DIAG_SQLSTATE);
      failed_column_ = field(PG_DIAG_COLUMN_NAME);
      throw StoreError("PostgreSQL: " + Message(result.get()));
    }
    return result;
  }

 public:
  Result Exec(const char* sql, std::initializer_list<Param> params = {}) {
    Bound bound(params);
    ++statements_;
    return Checked(
        Result(PQexecParams(connection_.get(), sql, bound.count(), nullptr, bound.values.data(),
                            bound.lengths.data(), bound.formats.data(), 1)));
  }
  // A statement prepared on this connection at its first use, by `name`.
  Result ExecPrepared(const char* name, const std::string& sql, const std::vector<Param>& params) {
    if (!prepared_.contains(name)) {
      ++statements_;
      Checked(Result(PQprepare(connection_.get(), name, sql.c_str(), 0, nullptr)));
      prepared_.insert(name);
    }
    Bound bound(params);
    ++statements_;
    return Checked(
        Result(PQexecPrepared(connection_.get(), name, bound.count(), bound.values.data(),
                              bound.lengths.data(), bound.formats.data(), 1)));
  }
  // What the last failed statement broke: its SQLSTATE and the column named,
  // "" when none.
  const std::string& FailedState() const { return failed_state_; }
  const std::string& FailedColumn() const { return failed_column_; }
  // Several statements without parameters (the schema).
  void ExecScript(const char* sql) {
    ++statements_;
    Result result(PQexec(connection_.get(), sql));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK)
      throw StoreError(std::string("PostgreSQL: ") + PQerrorMessage(connection_.get()));
  }

  bool Broken() const { return PQstatus(connection_.get()) != CONNECTION_OK; }
  // Broken, or left in a pipeline it could not leave: of no further use.
  bool Lost() const { return Broken() || PQpipelineStatus(connection_.get()) != PQ_PIPELINE_OFF; }
  bool Idle() const { return PQtransactionStatus(connection_.get()) == PQTRANS_IDLE; }
  // Round trips since the count was last cleared.
  int Statements() const { return statements_; }
  void ClearStatements() { statements_ = 0; }
  // Ends a transaction left open by a failure; errors here change nothing.
  void RollBackQuietly() { Result(PQexec(connection_.get(), "ROLLBACK")); }

 private:
  std::unique_ptr<PGconn, ConnectionFree> connection_;
  int statements_ = 0;
  std::string failed_state_, failed_column_;
  std::set<std::string, std::less<>> prepared_;

 public:
  // This connection's row of counts (see kSlotLockClass).
  std::string slot;
};

// BEGIN now, ROLLBACK unless committed.
class Transaction {
 public:
  explicit Transaction(Session& session, const char* begin = "BEGIN") : session_(session) {
    session_.Exec(begin);
  }
  ~Transaction() {
    if (!done_) session_.RollBackQuietly();
  }
  void Commit() {
    done_ = true;
    session_.Exec("COMMIT");
  }

 private:
  Session& session_;
  bool done_ = false;
};

void IgnoreNotice(void*, const char*) {}

std::unique_ptr<Session> Connect(const std::string& url) {
  // Defaults first: what the URL names itself wins. The keepalives notice a
  // server gone without a word over TCP.
  const char* keywords[] = {"connect_timeout",
                            "application_name",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "dbname",
                            nullptr};
  const char* values[] = {"10", "vexa-inbox", "30", "10", "3", url.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (!connection) throw StoreError("PostgreSQL: out of memory");
  auto session = std::make_unique<Session>(connection);
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string message = PQerrorMessage(connection);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw StoreError("cannot connect to PostgreSQL: " + message);
  }
  PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
  // A commit is on disk before AddAll returns, whatever the server's default.
  session->Exec("SET synchronous_commit TO on");
  // The first slot no other connection to this database holds.
  Result slot = session->Exec(
      "SELECT s::bigint FROM generate_series(0, $2::int - 1) s "
      "WHERE pg_try_advisory_lock($1::int, s) LIMIT 1",
      {{kSlotLockClass}, {std::to_string(kMostSlots)}});
  if (PQntuples(slot.get()) != 1)
    throw StoreError("PostgreSQL: more than " + std::to_string(kMostSlots) +
                     " connections to the inbox at once");
  session->slot = std::to_string(Int8(slot, 0, 0));
  return session;
}

class PostgresStore : public Store {
 public:
  PostgresStore(std::string url, int64_t max_bytes)
      : url_(std::move(url)), max_bytes_(std::to_string(max_bytes)) {
    std::unique_ptr<Session> session = Connect(url_);
    Migrate(*session);
    idle_.push_back(std::move(session));
    open_ = 1;
  }

  std::vector<Stored> AddAll(const std::vector<NewAnswer>& answers) override {
    std::vector<Incoming> rows;
    rows.reserve(answers.size());
    for (const NewAnswer& answer : answers) rows.push_back({&answer, std::nullopt, false});
    return Insert(rows);
  }

  std::vector<AnswerSummary> List() override {
    return With([&](Session& session) {
      Result rows = session.Exec(
          "SELECT id, file_name, form, handle, size, received_at, read, blank FROM inbox_answers "
          "ORDER BY received_at DESC, id DESC");
      std::vector<AnswerSummary> list;
      for (int row = 0; row < PQntuples(rows.get()); ++row) list.push_back(Summary(rows, row));
      return list;
    });
  }

  std::optional<Answer> Get(int64_t id) override {
    return With([&](Session& session) -> std::optional<Answer> {
      Result rows = session.Exec(
          "SELECT id, file_name, form, handle, size, received_at, read, blank, body, digest, "
          "source FROM inbox_answers WHERE id = $1",
          {{std::to_string(id)}});
      if (PQntuples(rows.get()) != 1) return std::nullopt;
      Answer answer;
      static_cast<AnswerSummary&>(answer) = Summary(rows, 0);
      answer.body = Text(rows, 0, 8);
      answer.digest = Text(rows, 0, 9);
      answer.source = Text(rows, 0, 10);
      return answer;
    });
  }

  // Groups share no lock or row but those of the answers they have in
  // common: the database flushes the commits of several at once.
  size_t GroupsAtOnce() const override { return kGroupsAtOnce; }

  AnswerPage ListPage(const PageQuery& query) override {
    const PageRun run(query);
    const std::string shown = query.hide_blank ? "NOT blank AND " : "";
    const std::string page_sql =
        "SELECT id, file_name, form, handle, size, received_at, read, blank FROM inbox_answers "
        "WHERE " +
        shown + (run.forward ? "id > $1 ORDER BY id ASC" : "id < $1 ORDER BY id DESC") +
        " LIMIT $2";
    // Along the index, nearest first: as EXISTS the planner may read the
    // whole table from its far end.
    const std::string beyond_sql =
        "SELECT 1 FROM inbox_answers WHERE " + shown +
        (run.forward ? "id <= $1 ORDER BY id DESC" : "id >= $1 ORDER BY id ASC") + " LIMIT 1";
    const std::string from_text = std::to_string(run.from);
    const std::string limit_text = std::to_string(run.limit + 1);
    return With([&](Session& session) {
      AnswerPage page;
      // One snapshot for the counts and the rows; a reader holds up no writer.
      Transaction transaction(session, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      Result totals = session.Exec(
          "SELECT coalesce(sum(answers), 0)::bigint, coalesce(sum(unread), 0)::bigint, "
          "coalesce(sum(blank), 0)::bigint FROM inbox_counts");
      if (PQntuples(totals.get()) == 1) {
        page.total = Int8(totals, 0, 0);
        page.unread = Int8(totals, 0, 1);
        page.blank = Int8(totals, 0, 2);
      }
      Result rows = session.Exec(page_sql.c_str(), {{from_text}, {limit_text}});
      for (int row = 0; row < PQntuples(rows.get()); ++row)
        page.answers.push_back(Summary(rows, row));
      bool behind = false;
      if (run.HasStart())
        behind = PQntuples(session.Exec(beyond_sql.c_str(), {{from_text}}).get()) == 1;
      run.Finish(page, behind);
      transaction.Commit();
      return page;
    });
  }

  // Each changes this connection's row of counts in the statement that
  // changes the answer: one transaction, and no lock that other writers wait
  // for beyond the answer's own row.
  bool MarkRead(int64_t id) override {
    return With([&](Session& session) {
      Result result = session.ExecPrepared(
          "mark_read",
          "WITH marked AS (UPDATE inbox_answers SET read = true WHERE id = $1::bigint AND NOT read "
          "RETURNING id), counted AS (INSERT INTO inbox_counts AS c (slot, unread) "
          "SELECT $2::int, -count(*) FROM marked HAVING count(*) > 0 " +
              std::string(kAddToCounts) +
              ") SELECT (SELECT count(*) FROM marked) + (SELECT count(*) FROM inbox_answers "
              "WHERE id = $1::bigint)",
          {{std::to_string(id)}, {session.slot}});
      return PQntuples(result.get()) == 1 && Int8(result, 0, 0) > 0;
    });
  }

  bool Remove(int64_t id) override {
    return With([&](Session& session) {
      Result removed = session.ExecPrepared(
          "remove",
          "WITH removed AS (DELETE FROM inbox_answers WHERE id = $1::bigint "
          "RETURNING size, read, blank) INSERT INTO inbox_counts AS c "
          "(slot, body_bytes, answers, unread, blank) SELECT $2::int, -size, -1, "
          "-(NOT read)::int, -blank::int FROM removed " +
              std::string(kAddToCounts) + " RETURNING 1",
          {{std::to_string(id)}, {session.slot}});
      return PQntuples(removed.get()) == 1;
    });
  }

  std::string PasswordHash() override {
    return With([&](Session& session) {
      Result rows = session.Exec("SELECT password_hash FROM inbox_state");
      return PQntuples(rows.get()) == 1 ? Text(rows, 0, 0) : std::string();
    });
  }

  void SetPasswordHash(const std::string& encoded) override {
    With([&](Session& session) {
      session.Exec("UPDATE inbox_state SET password_hash = $1", {{encoded}});
      return 0;
    });
  }

  void AddSession(const std::string& token_digest, int64_t expires_at) override {
    With([&](Session& session) {
      session.Exec(
          "INSERT INTO inbox_sessions (token_digest, expires_at) VALUES ($1, $2) "
          "ON CONFLICT (token_digest) DO UPDATE SET expires_at = EXCLUDED.expires_at",
          {{token_digest}, {std::to_string(expires_at)}});
      // The table keeps only what may still be used.
      session.Exec("DELETE FROM inbox_sessions WHERE expires_at < extract(epoch FROM now())");
      return 0;
    });
  }

  bool SessionValid(const std::string& token_digest, int64_t now) override {
    return With([&](Session& session) {
      Result rows =
          session.Exec("SELECT 1 FROM inbox_sessions WHERE token_digest = $1 AND expires_at > $2",
                       {{token_digest}, {std::to_string(now)}});
      return PQntuples(rows.get()) == 1;
    });
  }

  void RemoveSession(const std::string& token_digest) override {
    With([&](Session& session) {
      session.Exec("DELETE FROM inbox_sessions WHERE token_digest = $1", {{token_digest}});
      return 0;
    });
  }

  // Pages by the list's own index, each a statement of its own: nothing is
  // held open between them.
  void ForEachSummary(const std::function<void(const AnswerSummary&)>& each) override {
    std::string at = std::to_string(std::numeric_limits<int64_t>::max()), id = at;
    for (;;) {
      Result rows = With([&](Session& session) {
        return session.Exec(
            "SELECT id, file_name, form, handle, size, received_at, read FROM inbox_answers "
            "WHERE (received_at, id) < ($1::bigint, $2::bigint) "
            "ORDER BY received_at DESC, id DESC LIMIT 256",
            {{at}, {id}});
      });
      const int count = PQntuples(rows.get());
      if (count == 0) return;
      for (int row = 0; row < count; ++row) each(Summary(rows, row));
      at = std::to_string(Int8(rows, count - 1, 5));
      id = std::to_string(Int8(rows, count - 1, 0));
    }
  }

  // Oldest first. PostgreSQL reports a damaged row as an error of the whole
  // statement: that ends the export (nothing is skipped in silence).
  int64_t ForEachAnswer(const std::function<void(const Answer&)>& each) override {
    std::string after = "0";
    for (;;) {
      Result rows = With([&](Session& session) {
        return session.Exec(
            "SELECT id, file_name, form, handle, size, received_at, read, body, digest, source "
            "FROM inbox_answers WHERE id > $1::bigint ORDER BY id LIMIT 64",
            {{after}});
      });
      const int count = PQntuples(rows.get());
      if (count == 0) return 0;
      for (int row = 0; row < count; ++row) {
        Answer answer;
        static_cast<AnswerSummary&>(answer) = Summary(rows, row);
        answer.body = Text(rows, row, 7);
        answer.digest = Text(rows, row, 8);
        answer.source = Text(rows, row, 9);
        each(answer);
      }
      after = std::to_string(Int8(rows, count - 1, 0));
    }
  }

  std::vector<Stored> Restore(const std::vector<RestoredAnswer>& answers) override {
    std::vector<Incoming> rows;
    rows.reserve(answers.size());
    for (const RestoredAnswer& r : answers) rows.push_back({&r.answer, r.received_at, r.read});
    return Insert(rows);
  }

 private:
  // An answer for Insert: from serve (received now, unread) or an export.
  struct Incoming {
    const NewAnswer* answer;
    std::optional<int64_t> received_at;
    bool read = false;
  };

  // One statement for the whole group, its own transaction: the answers'
  // rows, this connection's row of counts with the cap checked against the
  // sum of every row (refused: the new total is NULL, which the column
  // refuses, and nothing of the group stays), and the notices. No lock is
  // taken but the rows' own, so several groups commit at once; the cap
  // then sees the groups committed when the statement began, and may be
  // passed by the others in flight at the same moment.
  //
  // The rows go in the digests' order: two groups with answers in common
  // wait for each other in one order, never in a circle. The ids are taken
  // in the group's order all the same. An answer there already keeps its
  // row and id, and the row stays locked until the commit (DO UPDATE), so no
  // removal can take it meanwhile: the id given back is of a stored answer.
  std::vector<Stored> Insert(const std::vector<Incoming>& rows) {
    if (rows.empty()) return {};
    // The group's repeats fold into their earliest (`of`); `first` lists
    // the earliest of each digest, in the digests' order.
    std::vector<size_t> first, of(rows.size());
    {
      std::vector<size_t> by_digest(rows.size());
      for (size_t n = 0; n < rows.size(); ++n) by_digest[n] = n;
      std::stable_sort(by_digest.begin(), by_digest.end(), [&](size_t a, size_t b) {
        return rows[a].answer->digest < rows[b].answer->digest;
      });
      for (size_t k = 0; k < by_digest.size(); ++k) {
        const size_t n = by_digest[k];
        if (k > 0 && rows[n].answer->digest == rows[by_digest[k - 1]].answer->digest) {
          of[n] = of[by_digest[k - 1]];
        } else {
          of[n] = n;
          first.push_back(n);
        }
      }
    }
    // Each one's place in the group's order, for its id.
    std::vector<size_t> arrival = first;
    std::sort(arrival.begin(), arrival.end());
    Array rank(kInt8), file_name(kText), form(kText), handle(kBytea), body(kBytea), digest(kText),
        source(kText), blank(kBool), received_at(kInt8), read(kBool);
    for (const size_t n : first) {
      const NewAnswer& a = *rows[n].answer;
      rank.Add(static_cast<int64_t>(std::lower_bound(arrival.begin(), arrival.end(), n) -
                                    arrival.begin() + 1));
      file_name.Add(a.file_name);
      form.Add(a.form);
      handle.Add(a.handle);
      body.Add(a.body);
      digest.Add(a.digest);
      source.Add(a.source);
      blank.Add(IsBlankReport(a.body));
      if (rows[n].received_at)
        received_at.Add(*rows[n].received_at);
      else
        received_at.AddNull();
      read.Add(rows[n].read);
    }
    const bool notices = !notice_targets_.empty();
    const std::string count = std::to_string(first.size());
    return With([&](Session& session) {
      std::vector<Param> params = {
          {count},      rank.Bound(),   file_name.Bound(), form.Bound(),  handle.Bound(),
          body.Bound(), digest.Bound(), source.Bound(),    blank.Bound(), received_at.Bound(),
          read.Bound(), {session.slot}, {max_bytes_}};
      Result added;
      try {
        added = session.ExecPrepared(notices ? "add_noticed" : "add",
                                     notices ? insert_noticed_sql_ : insert_sql_, params);
      } catch (const StoreError&) {
        if (session.FailedState() == "23502" && session.FailedColumn() == "body_bytes")
          throw StoreFull("the inbox is full: it holds as many bytes of answers as it may (" +
                          max_bytes_ + ")");
        throw;
      }
      if (PQntuples(added.get()) != static_cast<int>(first.size()))
        throw StoreError("PostgreSQL: an answer went missing from its group");
      std::map<std::string, Stored, std::less<>> by_digest;
      for (int row = 0; row < PQntuples(added.get()); ++row)
        by_digest.emplace(Text(added, row, 2), Stored{Int8(added, row, 0), Bool(added, row, 1)});
      std::vector<Stored> stored;
      stored.reserve(rows.size());
      for (size_t n = 0; n < rows.size(); ++n) {
        const auto found = by_digest.find(rows[n].answer->digest);
        if (found == by_digest.end()) throw StoreError("PostgreSQL: an answer went missing");
        stored.push_back({found->second.id, found->second.created && of[n] == n});
      }
      return stored;
    });
  }

  // Insert's statement: $1 how many answers, $2 to $11 their columns
  // (arrays), $12 the slot, $13 the cap (0: none); with `notices`, the
  // group's new answers pending for the sender.
  static std::string InsertSql(bool notices) {
    std::string sql =
        "WITH ids AS MATERIALIZED (SELECT id, row_number() OVER (ORDER BY id) AS rank FROM "
        "(SELECT nextval(pg_get_serial_sequence('inbox_answers', 'id')) AS id "
        "FROM generate_series(1, $1::int)) s), "
        "added AS (INSERT INTO inbox_answers AS a (id, file_name, form, handle, body, digest, "
        "source, size, received_at, read, blank) SELECT ids.id, u.file_name, u.form, u.handle, "
        "u.body, u.digest, u.source, octet_length(u.body), coalesce(u.received_at, "
        "extract(epoch FROM now())::bigint), u.read, u.blank FROM unnest($2::bigint[], "
        "$3::text[], $4::text[], $5::bytea[], $6::bytea[], $7::text[], $8::text[], "
        "$9::boolean[], $10::bigint[], $11::boolean[]) AS u(rank, file_name, form, handle, "
        "body, digest, source, blank, received_at, read) JOIN ids USING (rank) "
        "ORDER BY u.digest "
        "ON CONFLICT (digest) DO UPDATE SET digest = EXCLUDED.digest "
        "RETURNING a.id, a.xmax = 0 AS created, a.digest, a.size, a.read, a.blank), "
        "new AS (SELECT coalesce(sum(size), 0)::bigint AS body_bytes, count(*) AS answers, "
        "count(*) FILTER (WHERE NOT read) AS unread, count(*) FILTER (WHERE blank) AS blank "
        "FROM added WHERE created), "
        "counted AS (INSERT INTO inbox_counts AS c (slot, body_bytes, answers, unread, blank) "
        "SELECT $12::int, CASE WHEN $13::bigint = 0 OR (SELECT coalesce(sum(body_bytes), 0) "
        "FROM inbox_counts) + n.body_bytes <= $13::bigint THEN n.body_bytes END, n.answers, "
        "n.unread, n.blank FROM new n WHERE n.answers > 0 ";
    sql += kAddToCounts;
    sql += ")";
    if (notices) sql += std::string(", ") + notify::kPostgresEnqueue;
    return sql + " SELECT id, created, digest FROM added";
  }

  static AnswerSummary Summary(const Result& rows, int row) {
    return {Int8(rows, row, 0), Text(rows, row, 1), Text(rows, row, 2), Text(rows, row, 3),
            Int8(rows, row, 4), Int8(rows, row, 5), Bool(rows, row, 6), Bool(rows, row, 7)};
  }

  // Processes starting at once wait for each other here; the first makes the
  // schema, the others find it made.
  static void Migrate(Session& session) {
    Transaction transaction(session);
    session.Exec("SELECT pg_advisory_xact_lock($1)", {{kMigrationLock}});
    session.Exec("CREATE TABLE IF NOT EXISTS inbox_schema (version integer NOT NULL)");
    Result rows = session.Exec("SELECT version::bigint FROM inbox_schema");
    int64_t version = PQntuples(rows.get()) == 1 ? Int8(rows, 0, 0) : 0;
    if (version > kSchemaVersion)
      throw StoreError("the inbox database has schema version " + std::to_string(version) +
                       ", newer than this vexa-inbox knows (" + std::to_string(kSchemaVersion) +
                       "): upgrade vexa-inbox");
    if (version < 1) session.ExecScript(kCreateSchema);
    if (version < 2) {
      session.ExecScript(kSchema2);
      const auto& blank = BlankReports();
      session.Exec("UPDATE inbox_answers SET blank = true WHERE body IN ($1, $2, $3)",
                   {Bytes(blank[0]), Bytes(blank[1]), Bytes(blank[2])});
    }
    if (version < 3) session.ExecScript(notify::kPostgresOutboxSchema);
    if (version < 4) session.ExecScript(kSchema4);
    if (version < 5) session.ExecScript(notify::kPostgresPendingSchema);
    if (version < kSchemaVersion) {
      session.Exec("DELETE FROM inbox_schema");
      session.Exec("INSERT INTO inbox_schema (version) VALUES ($1)",
                   {{std::to_string(kSchemaVersion)}});
    }
    // The counts follow from the answers; recounting at each start mends
    // them after rows were removed by hand. The table's lock waits for the
    // writers that changed counts and holds off the others until the commit,
    // so that the answers counted are exactly those the counts will hold.
    // Every row stays (a writer waiting for one must find it): this
    // connection's gets the totals, the others nothing.
    session.Exec("LOCK TABLE inbox_counts IN EXCLUSIVE MODE");
    session.Exec("INSERT INTO inbox_counts (slot) VALUES ($1::int) ON CONFLICT (slot) DO NOTHING",
                 {{session.slot}});
    session.Exec(
        "WITH t AS (SELECT coalesce(sum(size), 0)::bigint AS body_bytes, count(*) AS answers, "
        "count(*) FILTER (WHERE NOT read) AS unread, count(*) FILTER (WHERE blank) AS blank "
        "FROM inbox_answers) "
        "UPDATE inbox_counts SET body_bytes = CASE WHEN slot = $1::int THEN t.body_bytes ELSE 0 "
        "END, answers = CASE WHEN slot = $1::int THEN t.answers ELSE 0 END, unread = CASE WHEN "
        "slot = $1::int THEN t.unread ELSE 0 END, blank = CASE WHEN slot = $1::int THEN t.blank "
        "ELSE 0 END FROM t",
        {{session.slot}});
    transaction.Commit();
  }

  // Runs `work` on a connection of the pool. A pooled connection whose server
  // went away fails on its first statement; then the work runs again on
  // another connection, since nothing of it reached the database.
  template <typename Work>
  auto With(Work&& work) -> decltype(work(std::declval<Session&>())) {
    for (;;) {
      auto [session, fresh] = Acquire();
      session->ClearStatements();
      try {
        auto result = work(*session);
        Release(std::move(session));
        return result;
      } catch (...) {
        const bool lost = session->Lost();
        const bool untouched = session->Statements() <= 1;
        if (!lost && session->Idle()) {
          Release(std::move(session));
        } else {
          session.reset();
          Drop();
        }
        // Each pass takes a pooled connection or makes a new one: a server
        // that restarted costs at most one pass per pooled connection.
        if (lost && !fresh && untouched) continue;
        throw;
      }
    }
  }

  // A connection the database refuses while others of the pool work (its
  // max_connections taken, by several serve processes say) is waited for:
  // the pool holds at that size for a while rather than failing the call.
  std::pair<std::unique_ptr<Session>, bool> Acquire() {
    std::unique_lock lock(mutex_);
    const auto most = [&] {
      return std::chrono::steady_clock::now() < ceiling_until_ ? ceiling_ : kMaxConnections;
    };
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < most(); });
    if (!idle_.empty()) return {Take(), false};
    ++open_;
    lock.unlock();
    try {
      return {Connect(url_), true};
    } catch (const StoreError&) {
      lock.lock();
      --open_;
      freed_.notify_all();
      if (open_ == 0) throw;
      ceiling_ = open_;
      ceiling_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      freed_.wait(lock, [&] { return !idle_.empty() || open_ == 0; });
      if (idle_.empty()) throw;
      return {Take(), false};
    }
  }

  std::unique_ptr<Session> Take() {
    std::unique_ptr<Session> session = std::move(idle_.back());
    idle_.pop_back();
    return session;
  }

  void Release(std::unique_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(session));
    freed_.notify_one();
  }

  // A connection given up: room for a new one.
  void Drop() {
    std::lock_guard lock(mutex_);
    --open_;
    freed_.notify_all();  // those waiting for the last one to go, too
  }

  const std::string url_;
  const std::string max_bytes_;
  const std::string insert_sql_ = InsertSql(false), insert_noticed_sql_ = InsertSql(true);
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Session>> idle_;
  size_t open_ = 0;                   // idle or in use
  size_t ceiling_ = kMaxConnections;  // while the database refused more
  std::chrono::steady_clock::time_point ceiling_until_;
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& url, int64_t max_bytes) {
  return std::make_unique<PostgresStore>(url, max_bytes);
}

std::unique_ptr<Store> OpenExistingPostgresStore(const std::string& url) {
  {
    std::unique_ptr<Session> session = Connect(url);
    Result found = session->Exec("SELECT to_regclass('inbox_schema') IS NOT NULL");
    if (!Bool(found, 0, 0)) throw NoInbox("no inbox at " + url);
  }
  return OpenPostgresStore(url, 0);
}

}  // namespace inbox
