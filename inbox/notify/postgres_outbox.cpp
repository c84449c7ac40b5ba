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
  explicit Connection(const std::string& url) : url_(url) {}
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
  // Only inside a transaction: a ROLLBACK outside one makes the server warn.
  void RollBackQuietly() {
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) Result(PQexec(conn_, "ROLLBACK"));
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
  }
  const std::string url_;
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
  explicit PostgresOutbox(const std::string& url) : sender_(url), query_(url) {
    query_.Exec("SELECT 1 FROM inbox_outbox LIMIT 0");
  }

  // Only the sender thread claims and records.
  std::optional<Notice> ClaimNext(int64_t now) override {
    sender_.RollBackQuietly();  // a claim a failure left open
    sender_.Exec("BEGIN");
    try {
      Result r = sender_.Exec(
          "SELECT id, answer_id, target, attempts, created_at FROM inbox_outbox "
          "WHERE state = 'waiting' AND next_at <= $1 ORDER BY next_at, id LIMIT 1 "
          "FOR UPDATE SKIP LOCKED",
          {std::to_string(now)});
      if (PQntuples(r.get()) == 0) {
        sender_.Exec("COMMIT");
        return std::nullopt;
      }
      return Notice{Int(r, 0, 0), Int(r, 0, 1), Text(r, 0, 2), static_cast<int>(Int(r, 0, 3)),
                    Int(r, 0, 4)};
    } catch (...) {
      sender_.RollBackQuietly();
      throw;
    }
  }

  void Record(const Notice& notice, const Outcome& outcome, int64_t now) override {
    const bool sent = outcome.kind == Outcome::kSent;
    try {
      sender_.Exec(
          "UPDATE inbox_outbox SET state = $1, attempts = attempts + $2::integer, "
          "next_at = $3::bigint, done_at = $4::bigint, last_error = $5 WHERE id = $6::bigint",
          {sent                              ? "sent"
           : outcome.kind == Outcome::kRetry ? "waiting"
                                             : "failed",
           sent ? "0" : "1", std::to_string(outcome.next_at), std::to_string(sent ? now : 0),
           outcome.error, std::to_string(notice.id)});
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
