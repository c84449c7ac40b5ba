#include "inbox/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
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
// Version 3: the notices' outbox (inbox/notify/outbox.h).
constexpr int kSchemaVersion = 3;

// Advisory lock keys ("vexa" and a number): the first serialises schema
// changes of processes starting at once, the second every change of the
// answers, so that the stored byte count and the cap hold across processes.
constexpr std::string_view kMigrationLock = "1986358881000001";
constexpr std::string_view kWriterLock = "1986358881000002";

// A serve process's threads share a few connections; more would only queue
// in the database behind the writer lock.
constexpr size_t kMaxConnections = 8;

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
  Result Checked(Result result) const {
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw StoreError("PostgreSQL: " + Message(result.get()));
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
  // Statements sent at once and answered at once: one round trip for all,
  // not one each. The first failure is thrown; FailedState() names it.
  struct Step {
    const char* sql;
    std::vector<Param> params;
  };
  std::vector<Result> Pipeline(const std::vector<Step>& steps) {
    ++statements_;
    failed_state_.clear();
    if (PQenterPipelineMode(connection_.get()) != 1) throw Failure();
    std::vector<Result> results;
    bool sent = true;
    for (const Step& step : steps) {
      Bound bound(step.params);
      sent = sent && PQsendQueryParams(connection_.get(), step.sql, bound.count(), nullptr,
                                       bound.values.data(), bound.lengths.data(),
                                       bound.formats.data(), 1) == 1;
    }
    sent = sent && PQpipelineSync(connection_.get()) == 1;
    // Every result up to the sync is read, even after a failure, so that the
    // connection leaves the pipeline ready for the next statement.
    // A connection broken halfway gives errors, or nothing, but no sync:
    // past one NULL more than the statements, nothing more will come.
    std::string failure;
    for (size_t nothing = 0; sent && nothing <= steps.size() + 1;) {
      Result result(PQgetResult(connection_.get()));
      if (!result) {
        if (Broken()) break;
        ++nothing;
        continue;  // the end of one statement's results
      }
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      if (Broken()) {
        if (failure.empty()) failure = Message(result.get());
        break;
      }
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        results.push_back(std::move(result));
      } else if (failure.empty()) {
        failure = Message(result.get());
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        failed_state_ = state ? state : "";
      }
    }
    PQexitPipelineMode(connection_.get());
    if (!sent || Lost()) throw Failure();
    if (!failure.empty()) throw StoreError("PostgreSQL: " + failure);
    if (results.size() != steps.size()) throw StoreError("PostgreSQL: results went missing");
    return results;
  }
  // The same statement once for each list of parameters, in one round trip.
  std::vector<Result> ExecEach(const char* sql, const std::vector<std::vector<Param>>& each) {
    std::vector<Step> steps;
    for (const std::vector<Param>& params : each) steps.push_back({sql, params});
    return Pipeline(steps);
  }
  // The SQLSTATE of the last pipeline's failure, "" when none.
  const std::string& FailedState() const { return failed_state_; }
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
  std::string failed_state_;
};

// BEGIN now, ROLLBACK unless committed.
class Transaction {
 public:
  // `begin` null: the caller sends BEGIN itself (in a pipeline).
  explicit Transaction(Session& session, const char* begin = "BEGIN") : session_(session) {
    if (begin) session_.Exec(begin);
  }
  // The caller sent COMMIT itself, and it went through.
  void Committed() { done_ = true; }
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
    if (answers.empty()) return {};
    return With([&](Session& session) {
      std::vector<Stored> stored;
      // Two round trips a group: BEGIN, the lock and the inserts at once,
      // then the counts and COMMIT at once; the lock is held no longer than
      // the database needs, and the next group, sent meanwhile on another
      // connection, waits for it in the database rather than in this process.
      Transaction transaction(session, nullptr);
      std::vector<std::string> sizes;
      sizes.reserve(answers.size());
      int64_t added_blank = 0;
      std::vector<std::vector<Param>> rows;
      for (const NewAnswer& answer : answers)
        rows.push_back({{answer.file_name},
                        {answer.form},
                        Bytes(answer.handle),
                        Bytes(answer.body),
                        {answer.digest},
                        {answer.source},
                        {sizes.emplace_back(std::to_string(answer.body.size()))},
                        {IsBlankReport(answer.body) ? "true" : "false"}});
      std::vector<Session::Step> steps = {{"BEGIN", {}},
                                          {"SELECT pg_advisory_xact_lock($1)", {{kWriterLock}}}};
      for (std::vector<Param>& row : rows)
        steps.push_back(
            {"INSERT INTO inbox_answers (file_name, form, handle, body, digest, "
             "source, size, received_at, blank) VALUES ($1, $2, $3, $4, $5, $6, $7, "
             "extract(epoch FROM now())::bigint, $8) ON CONFLICT (digest) DO NOTHING "
             "RETURNING id",
             std::move(row)});
      std::vector<Result> inserted = session.Pipeline(steps);
      inserted.erase(inserted.begin(), inserted.begin() + 2);
      // Those stored before (or earlier in the group) keep their ids; no one
      // removes them meanwhile, since removing takes the writer lock too.
      std::vector<std::vector<Param>> repeats;
      int64_t added_bytes = 0, added_answers = 0;
      for (size_t n = 0; n < answers.size(); ++n) {
        if (PQntuples(inserted[n].get()) == 1) {
          stored.push_back({Int8(inserted[n], 0, 0), true});
          added_bytes += static_cast<int64_t>(answers[n].body.size());
          ++added_answers;
          if (IsBlankReport(answers[n].body)) ++added_blank;
        } else {
          stored.push_back({0, false});
          repeats.push_back({{answers[n].digest}});
        }
      }
      if (!repeats.empty()) {
        std::vector<Result> existing =
            session.ExecEach("SELECT id FROM inbox_answers WHERE digest = $1", repeats);
        size_t next = 0;
        for (Stored& one : stored) {
          if (one.created) continue;
          if (PQntuples(existing[next].get()) != 1)
            throw StoreError("PostgreSQL: an answer vanished");
          one.id = Int8(existing[next++], 0, 0);
        }
      }
      const std::string added = std::to_string(added_bytes);
      const std::string count = std::to_string(added_answers), blank = std::to_string(added_blank);
      // Past the cap the new total is NULL, which the column refuses: the
      // COMMIT sent with it then does nothing, and nothing of the group stays.
      std::vector<Session::Step> last = {
          {"UPDATE inbox_state SET body_bytes = CASE WHEN $2::bigint = 0 OR "
           "body_bytes + $1::bigint <= $2::bigint THEN body_bytes + $1::bigint END, "
           "answers = answers + $3::bigint, unread = unread + $3::bigint, "
           "blank = blank + $4::bigint",
           {{added}, {max_bytes_}, {count}, {blank}}},
          {"COMMIT", {}}};
      // Notices: the new answers', in their transaction and in the same round
      // trip (only when serve sends them). The parameters point into these.
      std::string notice_ids, notice_targets;
      if (!notice_targets_.empty() && added_answers > 0) {
        std::vector<std::string> ids;
        for (const Stored& one : stored)
          if (one.created) ids.push_back(std::to_string(one.id));
        notice_ids = notify::PostgresArray(ids);
        notice_targets = notify::PostgresArray(notice_targets_);
        last.insert(last.begin(), {notify::kPostgresEnqueue, {{notice_ids}, {notice_targets}}});
      }
      try {
        session.Pipeline(last);
      } catch (const StoreError&) {
        if (session.FailedState() == "23502")  // not_null_violation
          throw StoreFull("the inbox is full: it holds as many bytes of answers as it may (" +
                          max_bytes_ + ")");
        throw;
      }
      transaction.Committed();
      return stored;
    });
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

  // The next group is sent while the last one commits, and waits for it in
  // the database (the writers' lock), not in this process.
  size_t GroupsAtOnce() const override { return 2; }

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
      Result totals = session.Exec("SELECT answers, unread, blank FROM inbox_state");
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

  bool MarkRead(int64_t id) override {
    return With([&](Session& session) {
      Transaction transaction(session);
      Result result = session.Exec(
          "WITH marked AS (UPDATE inbox_answers SET read = true WHERE id = $1 AND NOT read "
          "RETURNING id) UPDATE inbox_state SET unread = unread - (SELECT count(*) FROM marked) "
          "RETURNING (SELECT count(*) FROM marked) + (SELECT count(*) FROM inbox_answers "
          "WHERE id = $1)",
          {{std::to_string(id)}});
      transaction.Commit();
      return PQntuples(result.get()) == 1 && Int8(result, 0, 0) > 0;
    });
  }

  bool Remove(int64_t id) override {
    return With([&](Session& session) {
      Transaction transaction(session);
      session.Exec("SELECT pg_advisory_xact_lock($1)", {{kWriterLock}});
      Result removed = session.Exec(
          "DELETE FROM inbox_answers WHERE id = $1 RETURNING size, "
          "(NOT read)::int::bigint, blank::int::bigint",
          {{std::to_string(id)}});
      if (PQntuples(removed.get()) != 1) return false;
      session.Exec(
          "UPDATE inbox_state SET body_bytes = body_bytes - $1::bigint, answers = answers - 1, "
          "unread = unread - $2::bigint, blank = blank - $3::bigint",
          {{std::to_string(Int8(removed, 0, 0))},
           {std::to_string(Int8(removed, 0, 1))},
           {std::to_string(Int8(removed, 0, 2))}});
      transaction.Commit();
      return true;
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
    if (answers.empty()) return {};
    return With([&](Session& session) {
      std::vector<Stored> stored;
      Transaction transaction(session);
      session.Exec("SELECT pg_advisory_xact_lock($1)", {{kWriterLock}});
      int64_t added_bytes = 0;
      for (const RestoredAnswer& r : answers) {
        const NewAnswer& a = r.answer;
        Result inserted = session.Exec(
            "INSERT INTO inbox_answers (file_name, form, handle, body, digest, source, size, "
            "received_at, read) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
            "ON CONFLICT (digest) DO NOTHING RETURNING id",
            {{a.file_name},
             {a.form},
             Bytes(a.handle),
             Bytes(a.body),
             {a.digest},
             {a.source},
             {std::to_string(a.body.size())},
             {std::to_string(r.received_at)},
             {r.read ? "true" : "false"}});
        if (PQntuples(inserted.get()) == 1) {
          stored.push_back({Int8(inserted, 0, 0), true});
          added_bytes += static_cast<int64_t>(a.body.size());
          continue;
        }
        Result existing =
            session.Exec("SELECT id FROM inbox_answers WHERE digest = $1", {{a.digest}});
        if (PQntuples(existing.get()) != 1) throw StoreError("PostgreSQL: an answer vanished");
        stored.push_back({Int8(existing, 0, 0), false});
      }
      Result counted = session.Exec(
          "UPDATE inbox_state SET body_bytes = body_bytes + $1::bigint "
          "WHERE $2::bigint = 0 OR body_bytes + $1::bigint <= $2::bigint RETURNING body_bytes",
          {{std::to_string(added_bytes)}, {max_bytes_}});
      if (PQntuples(counted.get()) != 1)
        throw StoreFull("the inbox is full: it holds as many bytes of answers as it may (" +
                        max_bytes_ + ")");
      transaction.Commit();
      return stored;
    });
  }

 private:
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
    if (version < kSchemaVersion) {
      session.Exec("DELETE FROM inbox_schema");
      session.Exec("INSERT INTO inbox_schema (version) VALUES ($1)",
                   {{std::to_string(kSchemaVersion)}});
    }
    // The counts follow from the answers; recounting at each start mends
    // them after rows were removed by hand.
    session.Exec("SELECT pg_advisory_xact_lock($1)", {{kWriterLock}});
    session.Exec(
        "UPDATE inbox_state SET (body_bytes, answers, unread, blank) = (SELECT "
        "coalesce(sum(size), 0), count(*), count(*) FILTER (WHERE NOT read), "
        "count(*) FILTER (WHERE blank) FROM inbox_answers)");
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

  std::pair<std::unique_ptr<Session>, bool> Acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!idle_.empty()) {
      std::unique_ptr<Session> session = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(session), false};
    }
    ++open_;
    lock.unlock();
    try {
      return {Connect(url_), true};
    } catch (...) {
      Drop();
      throw;
    }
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
    freed_.notify_one();
  }

  const std::string url_;
  const std::string max_bytes_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Session>> idle_;
  size_t open_ = 0;  // idle or in use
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
