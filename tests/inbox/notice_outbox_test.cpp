// The notices' outbox as the sender uses it, on SQLite and on PostgreSQL (a
// private cluster): due notices claimed a batch at a time, a batch's outcomes
// recorded at once, whatever their error texts say, and on PostgreSQL two
// senders never holding the same notice; and the sender, whose records wait
// for a busy database rather than send again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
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

class NoticeOutbox : public testing::TestWithParam<Kind> {
 protected:
  // An inbox with `answers` answers, each with a mail and a hook notice.
  void SetUp() override {
    url_ = GetParam().fresh();
    store_ = inbox::OpenStore(url_, 0);
    store_->SetNoticeTargets({"mail", "hook"});
    for (int n = 0; n < 3; ++n)
      answers_.push_back(store_->AddAll({Answer(std::to_string(n))})[0].id);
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

INSTANTIATE_TEST_SUITE_P(Stores, NoticeOutbox, testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param.name; });

// Two serve processes on one database: each claim passes by what another holds
// and takes it once the other lets go, by its record or by its end.
TEST(NoticeOutboxPostgres, TwoSendersNeverHoldTheSameNotice) {
  const std::string url = kPostgres.fresh();
  const auto store = inbox::OpenStore(url, 0);
  store->SetNoticeTargets({"mail", "hook"});
  for (int n = 0; n < 5; ++n) store->AddAll({Answer(std::to_string(n))});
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

// The sender's record of a send meets the SQLite file's write lock held by
// another program past the busy timeout: it says so, records again once the
// lock is gone, and the hook has had one POST.
TEST(NoticeSender, ARecordThatMeetsABusyFileIsMadeLaterAndNothingIsSentTwice) {
  const std::string dir = MakeTempDir("notice-sender");
  const std::string path = dir + "/inbox.db";
  const auto store = inbox::OpenStore("sqlite:" + path, 0);
  store->SetNoticeTargets({"hook"});
  const int64_t id = store->AddAll({Answer("busy")})[0].id;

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
