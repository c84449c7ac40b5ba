// The outbox in the PostgreSQL inbox, shared by every serve process on it. A
// sender holds the row of the notice it sends locked (FOR UPDATE SKIP LOCKED)
// in a transaction until the outcome is recorded: the others pass it by, and
// if the sender dies the lock goes with its connection and another takes it.
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>

#include "inbox/notify/outbox.h"
#include "inbox/store.h"

namespace inbox::notify {
namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

class Connection {
 public:
  // `setup`: run on each new connection.
  explicit Connection(const std::string& url, const char* setup = nullptr)
      : url_(url), setup_(setup) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Text parameters and results.
  Result Exec(const char* sql, const std::vector<std::string>& params = {}) {
    Open();
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      if (PQstatus(conn_) != CONNECTION_OK) {
        PQfinish(conn_);
        conn_ = nullptr;  // made again at the next call
      }
      throw StoreError("PostgreSQL: " + message);
    }
    return result;
  }
  // Only inside a transaction: a ROLLBACK or a COMMIT outside one makes the
  // server warn.
  void RollBackQuietly() {
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) Result(PQexec(conn_, "ROLLBACK"));
  }
  void CommitIfOpen() {
    if (conn_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS) Exec("COMMIT");
  }

 private:
  void Open() {
    if (conn_) return;
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "vexa-inbox notices", url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      conn_ = nullptr;
      throw StoreError("cannot connect to PostgreSQL: " + message);
    }
    if (setup_) Exec(setup_);
  }
  const std::string url_;
  const char* const setup_;
  PGconn* conn_ = nullptr;
};

int64_t Int(const Result& r, int row, int column) {
  return std::strtoll(PQgetvalue(r.get(), row, column), nullptr, 10);
}
std::string Text(const Result& r, int row, int column) {
  return PQgetvalue(r.get(), row, column);
}

class PostgresOutbox final : public Outbox {
 public:
  explicit PostgresOutbox(const std::string& url)
      : sender_(url, "SET synchronous_commit = off"), query_(url) {
    query_.Exec("SELECT 1 FROM inbox_outbox, inbox_outbox_pending LIMIT 0");
  }

  // Only the sender thread expands. SKIP LOCKED passes by the groups another
  // sender is taking, and the DELETE returns only rows it removed itself: a
  // group is made into notices once. This commit waits for the disk (unlike
  // the sender's others), so a group taken is never lost with its notices.
  // The notices go in the groups' order, an answer's together.
  size_t Expand(const std::vector<std::string>& targets, size_t most) override {
    sender_.RollBackQuietly();
    sender_.Exec("BEGIN");
    try {
      sender_.Exec("SET LOCAL synchronous_commit = on");
      Result r = sender_.Exec(
          "WITH taken AS (DELETE FROM inbox_outbox_pending WHERE id IN (SELECT id FROM "
          "inbox_outbox_pending ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED) "
          "RETURNING id, answer_ids), "
          "made AS (INSERT INTO inbox_outbox (answer_id, target, created_at) "
          "SELECT u.answer_id, t.target, extract(epoch FROM now())::bigint "
          "FROM taken, unnest(taken.answer_ids) WITH ORDINALITY u(answer_id, n), "
          "unnest($2::text[]) WITH ORDINALITY t(target, k) "
          "WHERE EXISTS (SELECT 1 FROM inbox_answers a WHERE a.id = u.answer_id) "
          "ORDER BY taken.id, u.n, t.k) "
          "SELECT count(*) FROM taken",
          {std::to_string(most), PostgresArray(targets)});
      const size_t taken = static_cast<size_t>(Int(r, 0, 0));
      sender_.Exec("COMMIT");
      return taken;
    } catch (...) {
      sender_.RollBackQuietly();
      throw;
    }
  }

  // Only the sender thread claims and records. The claim is ordered by the
  // due index alone (its ties come in the order the rows were written), so
  // that it reads a few entries of it, not every waiting notice.
  std::vector<Notice> ClaimDue(int64_t now, size_t most) override {
    sender_.RollBackQuietly();  // a claim a failure left open
    sender_.Exec("BEGIN");
    try {
      Result r = sender_.Exec(
          "SELECT id, answer_id, target, attempts, created_at FROM inbox_outbox "
          "WHERE state = 'waiting' AND next_at <= $1 ORDER BY next_at LIMIT $2 "
          "FOR UPDATE SKIP LOCKED",
          {std::to_string(now), std::to_string(most)});
      std::vector<Notice> due;
      for (int row = 0; row < PQntuples(r.get()); ++row)
        due.push_back({Int(r, row, 0), Int(r, row, 1), Text(r, row, 2),
                       static_cast<int>(Int(r, row, 3)), Int(r, row, 4)});
      if (due.empty()) sender_.Exec("COMMIT");
      return due;
    } catch (...) {
      sender_.RollBackQuietly();
      throw;
    }
  }

  // One statement for them all. The sender's commits need not wait for the
  // disk (its connection's synchronous_commit is off): an outcome lost to a
  // crash of the server only sends that notice again, as a crash mid-send
  // would.
  void Record(const std::vector<Tried>& tried, int64_t now) override {
    std::vector<std::string> ids, states, added, next, done, errors;
    for (const Tried& t : tried) {
      const OutcomeColumns c = ColumnsOf(t.outcome, now);
      ids.push_back(std::to_string(t.notice.id));
      states.push_back(c.state);
      added.push_back(std::to_string(c.attempts_added));
      next.push_back(std::to_string(c.next_at));
      done.push_back(std::to_string(c.done_at));
      errors.push_back(t.outcome.error);
    }
    if (tried.empty()) {
      sender_.RollBackQuietly();  // lets go of the claim
      return;
    }
    try {
      sender_.Exec(
          "UPDATE inbox_outbox o SET state = t.state, attempts = o.attempts + t.added, "
          "next_at = t.next_at, done_at = t.done_at, last_error = t.error "
          "FROM unnest($1::bigint[], $2::text[], $3::integer[], $4::bigint[], $5::bigint[], "
          "$6::text[]) AS t(id, state, added, next_at, done_at, error) WHERE o.id = t.id",
          {PostgresArray(ids), PostgresArray(states), PostgresArray(added), PostgresArray(next),
           PostgresArray(done), PostgresTextArray(errors)});
      sender_.Exec("COMMIT");
    } catch (...) {
      sender_.RollBackQuietly();
      throw;
    }
  }

  std::optional<int64_t> NextDue() override {
    std::lock_guard lock(mutex_);
    Result r = query_.Exec("SELECT min(next_at) FROM inbox_outbox WHERE state = 'waiting'");
    if (PQgetisnull(r.get(), 0, 0)) return std::nullopt;
    return Int(r, 0, 0);
  }

  std::map<int64_t, std::vector<NoticeState>> States(const std::vector<int64_t>& ids) override {
    std::map<int64_t, std::vector<NoticeState>> states;
    if (ids.empty()) return states;
    std::vector<std::string> words;
    for (const int64_t id : ids) words.push_back(std::to_string(id));
    std::lock_guard lock(mutex_);
    {
      Result r = query_.Exec(
          "SELECT DISTINCT u FROM inbox_outbox_pending p, unnest(p.answer_ids) u "
          "WHERE u = ANY($1::bigint[])",
          {PostgresArray(words)});
      for (int row = 0; row < PQntuples(r.get()); ++row)
        states[Int(r, row, 0)].push_back({"", "pending", 0, 0, 0, ""});
    }
    Result r = query_.Exec(
        "SELECT answer_id, target, state, attempts, next_at, done_at, last_error "
        "FROM inbox_outbox WHERE answer_id = ANY($1::bigint[]) ORDER BY id",
        {PostgresArray(words)});
    for (int row = 0; row < PQntuples(r.get()); ++row)
      states[Int(r, row, 0)].push_back({Text(r, row, 1), Text(r, row, 2),
                                        static_cast<int>(Int(r, row, 3)), Int(r, row, 4),
                                        Int(r, row, 5), Text(r, row, 6)});
    return states;
  }

 private:
  Connection sender_;
  std::mutex mutex_;  // query_ is shared by the pages' threads
  Connection query_;
};

}  // namespace

std::unique_ptr<Outbox> OpenPostgresOutbox(const std::string& url) {
  return std::make_unique<PostgresOutbox>(url);
}

}  // namespace inbox::notify
