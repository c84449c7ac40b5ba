// The notices' outbox as the sender uses it, on SQLite and on PostgreSQL (a
// private cluster): the answers' pending groups shown as waiting and made
// into notices once, due notices claimed a batch at a time, a batch's
// outcomes recorded at once, whatever their error texts say, and on
// PostgreSQL two senders never taking the same group nor holding the same
// notice; and the sender, whose records wait for a busy database rather than
// send again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inbox/notify/outbox.h"
#include "inbox/notify/sender.h"
#include "inbox/store.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

using inbox::notify::Notice;
using inbox::notify::Outcome;
using inbox::notify::Tried;

inbox::NewAnswer Answer(const std::string& body) {
  return {"ART.VXA", "artist", "Zed", body, "digest of " + body, "127.0.0.1"};
}

struct Kind {
  std::string name;
  std::function<std::string()> fresh;  // a new inbox's URL
};

const Kind kSqlite = {"SQLite", [] {
                        static const std::string dir = MakeTempDir("notice-outbox");
                        static int count = 0;
                        return "sqlite:" + dir + "/" + std::to_string(count++) + ".db";
                      }};
const Kind kPostgres = {"PostgreSQL", [] {
                          static int count = 0;
                          const std::string name = "outbox_" + std::to_string(count++);
                          return SharedCluster().NewDatabase(name);
                        }};

std::vector<int64_t> Ids(const std::vector<Notice>& notices) {
  std::vector<int64_t> ids;
  for (const Notice& n : notices) ids.push_back(n.id);
  return ids;
}

const std::vector<std::string> kTargets = {"mail", "hook"};

// Every pending group made into notices, as the sender does first.
void ExpandAll(const std::string& url, const std::vector<std::string>& targets = kTargets) {
  const auto outbox = inbox::notify::OpenOutbox(url);
  while (outbox->Expand(targets, 2) == 2) {
  }
}

class NoticeOutbox : public testing::TestWithParam<Kind> {
 protected:
  // An inbox with `answers` answers, each with a mail and a hook notice.
  void SetUp() override {
    url_ = GetParam().fresh();
    store_ = inbox::OpenStore(url_, 0);
    store_->SetNoticeTargets(kTargets);
    for (int n = 0; n < 3; ++n)
      answers_.push_back(store_->AddAll({Answer(std::to_string(n))})[0].id);
    ExpandAll(url_);
  }
  std::string url_;
  std::unique_ptr<inbox::Store> store_;
  std::vector<int64_t> answers_;
};

TEST_P(NoticeOutbox, ABatchIsRecordedAtOnceAndWhatItDidNotTryStaysDue) {
  const auto outbox = inbox::notify::OpenOutbox(url_);
  const int64_t now = std::time(nullptr);
  const std::vector<Notice> first = outbox->ClaimDue(now, 4);
  ASSERT_EQ(first.size(), 4u);
  for (const Notice& n : first) {
    EXPECT_EQ(n.attempts, 0);
    EXPECT_TRUE(n.target == "mail" || n.target == "hook") << n.target;
  }
  // Texts an array literal or a statement could trip on, kept as they are.
  const std::string why = "421 \"busy\", {try} \\later\\ \xE2\x80\x94 'or' NULL\n, ;";
  outbox->Record({{first[0], {Outcome::kSent, 0, ""}},
                  {first[1], {Outcome::kRetry, now + 3600, why}},
                  {first[2], {Outcome::kFailed, 0, "550 no such user"}}},
                 now);

  std::map<int64_t, inbox::notify::NoticeState> state;  // by target and answer
  const auto states = outbox->States(answers_);
  for (const Notice& n : first)
    for (const auto& s : states.at(n.answer_id))
      if (s.target == n.target) state[n.id] = s;
  EXPECT_EQ(state[first[0].id].state, "sent");
  EXPECT_GE(state[first[0].id].done_at, now);
  EXPECT_EQ(state[first[1].id].state, "waiting");
  EXPECT_EQ(state[first[1].id].attempts, 1);
  EXPECT_EQ(state[first[1].id].next_at, now + 3600);
  EXPECT_EQ(state[first[1].id].error, why);
  EXPECT_EQ(state[first[2].id].state, "failed");
  EXPECT_EQ(state[first[2].id].error, "550 no such user");
  EXPECT_EQ(state[first[3].id].state, "waiting") << "claimed, not tried";
  EXPECT_EQ(state[first[3].id].attempts, 0);

  // Due now: the untried one and the two never claimed; not the one that waits.
  const std::vector<int64_t> again = Ids(outbox->ClaimDue(now, 10));
  EXPECT_EQ(std::set<int64_t>(again.begin(), again.end()).size(), 3u);
  EXPECT_NE(std::find(again.begin(), again.end(), first[3].id), again.end());
  for (size_t n = 0; n < 3; ++n)
    EXPECT_EQ(std::find(again.begin(), again.end(), first[n].id), again.end()) << n;
  outbox->Record({}, now);  // lets the claim go
  // An hour on, the one that waits is due too, after those due long before.
  const std::vector<int64_t> later = Ids(outbox->ClaimDue(now + 3600, 10));
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later.back(), first[1].id);
  outbox->Record({}, now);
  EXPECT_EQ(*outbox->NextDue(), 0);
}

// A group's new answers wait as one pending group, shown as waiting (due now,
// of no target yet), until the sender makes them into one notice for each of
// its targets, once; an answer deleted meanwhile gets none, and a repeat of a
// stored answer none again.
TEST_P(NoticeOutbox, APendingGroupShowsAsWaitingAndIsMadeIntoItsNoticesOnce) {
  const std::vector<inbox::Stored> group =
      store_->AddAll({Answer("a"), Answer("b"), Answer("c"), Answer("0")});
  ASSERT_EQ(group.size(), 4u);
  EXPECT_FALSE(group[3].created);
  std::vector<int64_t> ids = {group[0].id, group[1].id, group[2].id};
  ASSERT_TRUE(store_->Remove(group[2].id));
  const auto outbox = inbox::notify::OpenOutbox(url_);
  const int64_t now = std::time(nullptr);
  for (const Notice& n : outbox->ClaimDue(now, 100))
    EXPECT_TRUE(n.answer_id != ids[0] && n.answer_id != ids[1]) << "a notice before its expansion";
  outbox->Record({}, now);

  auto states = outbox->States({ids[0], ids[1], answers_[0]});
  for (const int64_t id : {ids[0], ids[1]}) {
    ASSERT_EQ(states[id].size(), 1u) << id;
    EXPECT_EQ(states[id][0].state, "pending");
    EXPECT_EQ(inbox::notify::StateWord(states[id]), "waiting");
    EXPECT_EQ(inbox::notify::StateLine(states[id][0]), "notices: waiting, due now");
  }
  // An expanded answer shows its notices' own states, one for each target.
  ASSERT_EQ(states[answers_[0]].size(), 2u);
  for (const inbox::notify::NoticeState& state : states[answers_[0]]) {
    EXPECT_NE(state.state, "pending");
    EXPECT_EQ(inbox::notify::StateLine(state).rfind(state.target + ": ", 0), 0u)
        << inbox::notify::StateLine(state);
  }

  EXPECT_EQ(outbox->Expand(kTargets, 10), 1u);
  EXPECT_EQ(outbox->Expand(kTargets, 10), 0u);
  states = outbox->States(ids);
  for (const int64_t id : {ids[0], ids[1]}) {
    ASSERT_EQ(states[id].size(), 2u) << id;
    EXPECT_EQ(states[id][0].target, "mail");
    EXPECT_EQ(states[id][1].target, "hook");
    EXPECT_EQ(states[id][0].state, "waiting");
  }
  EXPECT_EQ(states.count(ids[2]), 0u) << "the deleted answer has no notice";
  // Due now, in the order the answers came, an answer's notices together.
  std::vector<std::pair<int64_t, std::string>> due;
  for (const Notice& n : outbox->ClaimDue(now, 100)) due.emplace_back(n.answer_id, n.target);
  outbox->Record({}, now);
  ASSERT_EQ(due.size(), 6u + 4u);
  const std::vector<std::pair<int64_t, std::string>> tail(due.end() - 4, due.end());
  EXPECT_EQ(tail, (std::vector<std::pair<int64_t, std::string>>{
                      {ids[0], "mail"}, {ids[0], "hook"}, {ids[1], "mail"}, {ids[1], "hook"}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, NoticeOutbox, testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

// Two serve processes on one database: each claim passes by what another holds
// and takes it once the other lets go, by its record or by its end.
TEST(NoticeOutboxPostgres, TwoSendersNeverHoldTheSameNotice) {
  const std::string url = kPostgres.fresh();
  const auto store = inbox::OpenStore(url, 0);
  store->SetNoticeTargets(kTargets);
  for (int n = 0; n < 5; ++n) store->AddAll({Answer(std::to_string(n))});
  ExpandAll(url);
  const int64_t now = std::time(nullptr);
  auto one = inbox::notify::OpenOutbox(url);
  const auto two = inbox::notify::OpenOutbox(url);
  const std::vector<int64_t> a = Ids(one->ClaimDue(now, 6));
  const std::vector<int64_t> b = Ids(two->ClaimDue(now, 6));
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 4u) << "the ten notices less the six the first holds";
  std::set<int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 10u);
  // A sender's new claim lets its last go first (one a failure left open).
  const std::vector<int64_t> b_again = Ids(two->ClaimDue(now, 6));
  EXPECT_EQ(std::set<int64_t>(b_again.begin(), b_again.end()),
            std::set<int64_t>(b.begin(), b.end()));
  // Its end reaches the server a moment after the connection closes.
  one.reset();
  std::set<int64_t> c;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<int64_t> claimed = Ids(two->ClaimDue(now, 10));
        c = std::set<int64_t>(claimed.begin(), claimed.end());
        return c == all;
      },
      [&] {
        return "the first's six back with the second's four, not " + std::to_string(c.size());
      }));
}

// Two senders expanding the same pending groups at once, each in small
// batches: every answer gets exactly one notice of each target.
TEST(NoticeOutboxPostgres, TwoSendersExpandingAtOnceMakeEachNoticeOnce) {
  const std::string database = "outbox_expand";
  const std::string url = SharedCluster().NewDatabase(database);
  const auto store = inbox::OpenStore(url, 0);
  store->SetNoticeTargets(kTargets);
  constexpr int kGroups = 300;
  for (int n = 0; n < kGroups; ++n)
    store->AddAll({Answer("x" + std::to_string(n)), Answer("y" + std::to_string(n))});
  std::atomic<bool> go = false;
  size_t taken[2] = {0, 0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([&, s] {
      const auto outbox = inbox::notify::OpenOutbox(url);
      while (!go) std::this_thread::yield();
      for (size_t got = 1; got > 0;) {
        got = outbox->Expand(kTargets, 3);
        taken[s] += got;
      }
    });
  go = true;
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(taken[0] + taken[1], static_cast<size_t>(kGroups));
  EXPECT_EQ(SharedCluster().Query(database, "SELECT count(*) FROM inbox_outbox_pending"), "0");
  EXPECT_EQ(SharedCluster().Query(database, "SELECT count(*) FROM inbox_outbox"),
            std::to_string(kGroups * 2 * 2));
  EXPECT_EQ(SharedCluster().Query(database,
                                  "SELECT count(*) FROM (SELECT answer_id, target FROM "
                                  "inbox_outbox GROUP BY 1, 2 HAVING count(*) > 1) d"),
            "0");
  EXPECT_EQ(SharedCluster().Query(database,
                                  "SELECT count(DISTINCT answer_id) FROM inbox_outbox o JOIN "
                                  "inbox_answers a ON a.id = o.answer_id"),
            std::to_string(kGroups * 2));
}

// The sysop's answer page, while another serve holds the SQLite file's
// sender lock (so this one makes nothing of the pending group): a line for
// each of this serve's targets, due now.
TEST(NoticeSender, ThePagesLinesOfAPendingAnswerNameThisServesTargets) {
  const std::string dir = MakeTempDir("notice-pending-page");
  const std::string path = dir + "/inbox.db";
  const auto store = inbox::OpenStore("sqlite:" + path, 0);
  store->SetNoticeTargets(kTargets);
  const int64_t id = store->AddAll({Answer("pending")})[0].id;
  const int other = open((path + ".notices.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  inbox::notify::Config config;
  config.mail_to = {"sysop@example.org"};
  config.smtp_url = "smtp://127.0.0.1:1";
  config.mail_from = "inbox@example.org";
  config.hook_url = "http://127.0.0.1:1/hook";
  config.hook_secret = "secret";
  {
    inbox::notify::Sender sender(*store, inbox::notify::OpenOutbox("sqlite:" + path), config);
    sender.Wake();
    EXPECT_EQ(sender.StateLines(id),
              (std::vector<std::string>{"mail: waiting, due now", "hook: waiting, due now"}));
  }
  close(other);
}

// The first value of `sql` on an SQLite file.
std::string SqliteValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "(error)";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    // Each statement in turn; the value is the last one's.
    for (const char* next = sql.c_str(); *next;) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, next, -1, &q, &next) != SQLITE_OK) {
        value = "(error)";
        break;
      }
      if (!q) continue;  // the blank after the last
      const int step = sqlite3_step(q);
      if (step == SQLITE_ROW && sqlite3_column_text(q, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      else
        value = step == SQLITE_ROW || step == SQLITE_DONE ? "" : "(error)";
      sqlite3_finalize(q);
    }
  }
  sqlite3_close(db);
  return value;
}

// What the schema tests ask of each store's own tables.
struct SchemaQueries {
  std::function<std::string(const std::string&)> value;  // the first value of a query
  std::string version, pending, outbox_rows, back_to_four;
};

// An inbox of the schema before the pending groups (version 4), with
// notices in its outbox, one sent: it moves to 5 with them as they were, and
// its new answers' notices go through the pending groups.
void ExpectTheFourthSchemaMigrates(const std::string& url, const SchemaQueries& q) {
  {
    const auto store = inbox::OpenStore(url, 0);
    store->SetNoticeTargets(kTargets);
    store->AddAll({Answer("old")});
    ExpandAll(url);
    const auto outbox = inbox::notify::OpenOutbox(url);
    const int64_t now = std::time(nullptr);
    const std::vector<Notice> due = outbox->ClaimDue(now, 1);
    ASSERT_EQ(due.size(), 1u);
    outbox->Record({{due[0], {Outcome::kSent, 0, ""}}}, now);
  }
  const std::string before = q.value(q.outbox_rows);
  EXPECT_NE(before.find(" sent "), std::string::npos) << before;
  q.value(q.back_to_four);
  EXPECT_EQ(q.value(q.version), "4");
  const auto store = inbox::OpenStore(url, 0);
  EXPECT_EQ(q.value(q.version), "5");
  EXPECT_EQ(q.value(q.outbox_rows), before);
  store->SetNoticeTargets(kTargets);
  const int64_t id = store->AddAll({Answer("new")})[0].id;
  EXPECT_EQ(q.value(q.pending), "1");
  ExpandAll(url);
  const auto states = inbox::notify::OpenOutbox(url)->States({id});
  ASSERT_EQ(states.count(id), 1u);
  EXPECT_EQ(states.at(id).size(), 2u);
}

TEST(NoticeSchema, AnSqliteFileOfTheFourthSchemaKeepsItsOutbox) {
  const std::string url = kSqlite.fresh();
  const std::string path = url.substr(std::string("sqlite:").size());
  ExpectTheFourthSchemaMigrates(
      url, {[&](const std::string& sql) { return SqliteValue(path, sql); },
            "SELECT version FROM schema_version", "SELECT count(*) FROM outbox_pending",
            "SELECT group_concat(answer_id || ' ' || target || ' ' || state || ' ' || done_at, "
            "';') FROM (SELECT * FROM outbox ORDER BY id)",
            "DROP TABLE outbox_pending; UPDATE schema_version SET version = 4"});
}

TEST(NoticeSchema, APostgresInboxOfTheFourthSchemaKeepsItsOutbox) {
  const std::string database = "outbox_fourth";
  const std::string url = SharedCluster().NewDatabase(database);
  ExpectTheFourthSchemaMigrates(
      url, {[&](const std::string& sql) { return SharedCluster().Query(database, sql); },
            "SELECT version FROM inbox_schema", "SELECT count(*) FROM inbox_outbox_pending",
            "SELECT string_agg(answer_id || ' ' || target || ' ' || state || ' ' || done_at, "
            "';' ORDER BY id) FROM inbox_outbox",
            "DROP TABLE inbox_outbox_pending; UPDATE inbox_schema SET version = 4"});
}

// The sender's record of a send meets the SQLite file's write lock held by
// another program past the busy timeout: it says so, records again once the
// lock is gone, and the hook has had one POST.
TEST(NoticeSender, ARecordThatMeetsABusyFileIsMadeLaterAndNothingIsSentTwice) {
  const std::string dir = MakeTempDir("notice-sender");
  const std::string path = dir + "/inbox.db";
  const auto store = inbox::OpenStore("sqlite:" + path, 0);
  store->SetNoticeTargets({"hook"});
  const int64_t id = store->AddAll({Answer("busy")})[0].id;
  ExpandAll("sqlite:" + path, {"hook"});  // before the file is held: the record meets it

  httplib::Server hook;
  std::atomic<int> posts = 0;
  hook.Post("/hook", [&](const httplib::Request&, httplib::Response& response) {
    ++posts;
    response.status = 204;
  });
  const int port = hook.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { hook.listen_after_bind(); });
  inbox::notify::Config config;
  config.hook_url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  config.hook_secret = "secret";

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The sender's complaints, to a file of the test's.
  const std::string said = dir + "/stderr";
  const int saved = dup(2);
  const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(out, 2);
  close(out);
  const auto outbox = inbox::notify::OpenOutbox("sqlite:" + path);
  {
    inbox::notify::Sender sender(*store, inbox::notify::OpenOutbox("sqlite:" + path), config);
    sender.Wake();
    const bool complained = WaitUntil(
        [&] { return ReadFile(said).find("recording their outcomes again") != std::string::npos; },
        "the sender's first record given up");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    const bool recorded = WaitUntil(
        [&] {
          const auto states = outbox->States({id});
          return states.count(id) && states.at(id)[0].state == "sent";
        },
        "the notice recorded as sent");
    dup2(saved, 2);
    close(saved);
    EXPECT_TRUE(complained);
    EXPECT_TRUE(recorded);
  }
  sqlite3_close(other);
  EXPECT_EQ(posts.load(), 1);
  hook.stop();
  serving.join();
}

}  // namespace

// What list's NOTICE column and the answer's page say of each state; a notice
// never tried yet (next_at 0) is due now, not at the epoch's 00:00.
TEST(NoticeStates, EachStateIsToldAsTheSysopReadsIt) {
  using inbox::notify::NoticeState;
  struct Case {
    NoticeState state;
    std::string word, line;
  };
  const std::vector<Case> cases = {
      {{"mail", "waiting", 0, 0, 0, ""}, "waiting", "mail: waiting, due now"},
      {{"hook", "waiting", 2, 1798000000, 0, "HTTP 503"},
       "waiting 04:26",
       "hook: waiting, next try 2026-12-23 04:26:40 UTC (2 tries failed, the last: HTTP 503)"},
      {{"mail", "sent", 0, 0, 1798000000, ""}, "sent", "mail: sent 2026-12-23 04:26:40 UTC"},
      {{"hook", "failed", 1, 0, 0, "HTTP 404"}, "failed", "hook: failed after 1 try: HTTP 404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inbox::notify::StateWord({c.state}), c.word) << c.line;
    EXPECT_EQ(inbox::notify::StateLine(c.state), c.line);
  }
  // The least advanced of an answer's notices names the answer's state.
  EXPECT_EQ(inbox::notify::StateWord({cases[1].state, cases[0].state}), "waiting");
  EXPECT_EQ(inbox::notify::StateWord({cases[2].state, cases[3].state}), "failed");
}
