// The inbox's stores: the contract both keep, SQLite and PostgreSQL (on a
// private cluster) alike, and what only a shared database must do (several
// processes at once, the server going away and coming back).
#include "inbox/postgres_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inbox/notify/outbox.h"
#include "tests/appform/reports.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/run_program.h"

namespace {

using namespace std::string_literals;
using inbox::NewAnswer;
using inbox::Store;

// Bytes as appform writes them need not be text: high code page 437 bytes,
// NULs, CR LF. The store keeps them as they are.
NewAnswer Answer(const std::string& body, const std::string& handle = "Zed\x82\xE1") {
  static const char* hex = "0123456789abcdef";
  std::string digest;
  for (unsigned char c : body) digest += {hex[c >> 4], hex[c & 15]};
  return {"ART.VXA", "artist", handle, body, digest, "127.0.0.1"};
}

// Each case gets a database of its own.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<Store>(const std::string& database, int64_t max_bytes)> open;
};

// The name of a new database of the shared cluster.
std::string FreshDatabase() {
  static int count = 0;
  const std::string name = "inbox_" + std::to_string(count++);
  SharedCluster().NewDatabase(name);
  return name;
}

// Both through OpenStore, as the server and the command line open them.
const StoreKind kPostgres = {"PostgreSQL", [](const std::string& database, int64_t max_bytes) {
                               return inbox::OpenStore(SharedCluster().Url(database), max_bytes);
                             }};
const StoreKind kSqlite = {"SQLite", [](const std::string& database, int64_t max_bytes) {
                             static const std::string dir = MakeTempDir("store-contract");
                             return inbox::OpenStore("sqlite:" + dir + "/" + database + ".db",
                                                     max_bytes);
                           }};

class StoreContract : public testing::TestWithParam<StoreKind> {
 protected:
  std::unique_ptr<Store> Open(int64_t max_bytes = 0) {
    return GetParam().open(database_, max_bytes);
  }
  std::string database_ = FreshDatabase();
};

TEST_P(StoreContract, KeepsEveryFieldByteForByte) {
  auto store = Open();
  const std::string body = "ART\r\n\0\x01\xFF\xB0 end\r\n\x1A"s;
  const int64_t before = std::time(nullptr);
  auto stored = store->AddAll({Answer(body, "h\0\xDB<b>"s)});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].created);

  auto got = store->Get(stored[0].id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, stored[0].id);
  EXPECT_EQ(got->file_name, "ART.VXA");
  EXPECT_EQ(got->form, "artist");
  EXPECT_EQ(got->handle, "h\0\xDB<b>"s);
  EXPECT_EQ(got->body, body);
  EXPECT_EQ(got->size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(got->digest, Answer(body).digest);
  EXPECT_EQ(got->source, "127.0.0.1");
  EXPECT_FALSE(got->read);
  EXPECT_GE(got->received_at, before - 5);
  EXPECT_LE(got->received_at, std::time(nullptr) + 5);
  EXPECT_FALSE(store->Get(stored[0].id + 1000).has_value());
}

TEST_P(StoreContract, TheSameBytesAreStoredOnce) {
  auto store = Open();
  auto first = store->AddAll({Answer("one"), Answer("two")});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].created && first[1].created);
  EXPECT_NE(first[0].id, first[1].id);

  // Again later, and twice within one group, among a new one.
  auto again = store->AddAll({Answer("two"), Answer("three"), Answer("three"), Answer("one")});
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0].id, first[1].id);
  EXPECT_FALSE(again[0].created);
  EXPECT_TRUE(again[1].created);
  EXPECT_EQ(again[2].id, again[1].id);
  EXPECT_FALSE(again[2].created);
  EXPECT_EQ(again[3].id, first[0].id);
  EXPECT_FALSE(again[3].created);
  EXPECT_EQ(store->List().size(), 3u);
  EXPECT_TRUE(store->AddAll({}).empty());
}

TEST_P(StoreContract, ListsNewestFirstWithSummaries) {
  auto store = Open();
  auto a = store->AddAll({Answer("first")})[0].id;
  NewAnswer distro = Answer("second body");
  distro.file_name = "DISTRO.VXA";
  distro.form = "distribution";
  distro.handle = "Dist";
  auto b = store->AddAll({distro})[0].id;
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b);
  EXPECT_EQ(list[0].file_name, "DISTRO.VXA");
  EXPECT_EQ(list[0].form, "distribution");
  EXPECT_EQ(list[0].handle, "Dist");
  EXPECT_EQ(list[0].size, 11);
  EXPECT_EQ(list[1].id, a);
  EXPECT_EQ(list[1].size, 5);
}

TEST_P(StoreContract, MarksReadAndRemoves) {
  auto store = Open();
  auto ids = store->AddAll({Answer("a"), Answer("b")});
  const int64_t a = ids[0].id, b = ids[1].id;
  EXPECT_TRUE(store->MarkRead(a));
  EXPECT_TRUE(store->MarkRead(a));
  EXPECT_FALSE(store->MarkRead(b + 1000));
  EXPECT_TRUE(store->Get(a)->read);
  EXPECT_FALSE(store->Get(b)->read);

  EXPECT_TRUE(store->Remove(a));
  EXPECT_FALSE(store->Remove(a));
  EXPECT_FALSE(store->Get(a).has_value());
  ASSERT_EQ(store->List().size(), 1u);
  EXPECT_EQ(store->List()[0].id, b);
  // Removed bytes may come again, as a new answer.
  auto back = store->AddAll({Answer("a")});
  EXPECT_TRUE(back[0].created);
  EXPECT_NE(back[0].id, a);
}

TEST_P(StoreContract, TheCapRefusesAWholeGroupAndCountsNoRepeats) {
  auto store = Open(10);
  store->AddAll({Answer("12345")});
  // 5 + 6 > 10: neither answer of the group is stored.
  EXPECT_THROW(store->AddAll({Answer("abc"), Answer("defghi")}), inbox::StoreFull);
  EXPECT_EQ(store->List().size(), 1u);
  // A repeat takes no room; exactly at the cap is still allowed.
  auto fill = store->AddAll({Answer("12345"), Answer("abcde")});
  EXPECT_FALSE(fill[0].created);
  EXPECT_TRUE(fill[1].created);
  EXPECT_EQ(store->AddAll({Answer("12345")})[0].id, fill[0].id);
  EXPECT_THROW(store->AddAll({Answer("x")}), inbox::StoreFull);
  // Removing makes room again.
  EXPECT_TRUE(store->Remove(fill[1].id));
  EXPECT_TRUE(store->AddAll({Answer("vwxyz")})[0].created);
  EXPECT_EQ(store->List().size(), 2u);
}

TEST_P(StoreContract, KeepsThePasswordAndSessions) {
  {
    auto store = Open();
    EXPECT_EQ(store->PasswordHash(), "");
    store->SetPasswordHash("$argon2id$one");
    store->SetPasswordHash("$argon2id$two");
    EXPECT_EQ(store->PasswordHash(), "$argon2id$two");

    const int64_t now = std::time(nullptr);
    store->AddSession("token-a", now + 100);
    store->AddSession("token-b", now + 100);
    struct Case {
      std::string token;
      int64_t at;
      bool valid;
    } cases[] = {
        {"token-a", now, true},        {"token-a", now + 99, true}, {"token-a", now + 100, false},
        {"token-a", now + 500, false}, {"token-c", now, false},     {"", now, false},
    };
    for (const Case& c : cases)
      EXPECT_EQ(store->SessionValid(c.token, c.at), c.valid) << c.token << " at now+" << c.at - now;
    store->RemoveSession("token-a");
    EXPECT_FALSE(store->SessionValid("token-a", now));
    EXPECT_TRUE(store->SessionValid("token-b", now));
  }
  // All of it is in the database, not in the process.
  auto reopened = Open();
  EXPECT_EQ(reopened->PasswordHash(), "$argon2id$two");
  EXPECT_TRUE(reopened->SessionValid("token-b", std::time(nullptr)));
}

TEST_P(StoreContract, AnswersOutliveTheStore) {
  int64_t id;
  {
    auto store = Open();
    id = store->AddAll({Answer("kept")})[0].id;
    store->MarkRead(id);
  }
  auto reopened = Open();
  auto got = reopened->Get(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "kept");
  EXPECT_TRUE(got->read);
  EXPECT_FALSE(reopened->AddAll({Answer("kept")})[0].created);
}

TEST_P(StoreContract, ThreadsAddingAtOnceStoreEachAnswerOnce) {
  auto store = Open();
  constexpr int kThreads = 8, kEach = 20;
  // Every thread sends its own answers and, interleaved, the same shared ones.
  std::vector<std::vector<inbox::Stored>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto got = store->AddAll({Answer("own " + std::to_string(t) + " " + std::to_string(i)),
                                  Answer("shared " + std::to_string(i))});
        results[t].insert(results[t].end(), got.begin(), got.end());
      }
    });
  for (auto& thread : threads) thread.join();

  std::map<int64_t, int> created;
  std::map<int, std::set<int64_t>> shared_ids;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const inbox::Stored own = results[t][2 * i], shared = results[t][2 * i + 1];
      EXPECT_TRUE(own.created);
      created[own.id] += 1;
      if (shared.created) created[shared.id] += 1;
      shared_ids[i].insert(shared.id);
    }
  for (const auto& [id, times] : created) EXPECT_EQ(times, 1) << "id " << id;
  for (const auto& [i, ids] : shared_ids) EXPECT_EQ(ids.size(), 1u) << "shared " << i;
  EXPECT_EQ(store->List().size(), static_cast<size_t>(kThreads * kEach + kEach));
}

// The ids of pages walked from `query` by following `next` while `more` says
// there are answers that way; each page's ids newest first.
std::vector<int64_t> Walk(Store& store, inbox::PageQuery query, bool towards_older,
                          std::vector<size_t>* sizes = nullptr) {
  std::vector<int64_t> ids;
  for (int pages = 0; pages < 100; ++pages) {
    const inbox::AnswerPage page = store.ListPage(query);
    if (sizes) sizes->push_back(page.answers.size());
    for (size_t i = 1; i < page.answers.size(); ++i)
      EXPECT_GT(page.answers[i - 1].id, page.answers[i].id) << "not newest first";
    if (towards_older) {
      for (const auto& a : page.answers) ids.push_back(a.id);
      if (!page.older || page.answers.empty()) break;
      query.after = -1;
      query.before = page.answers.back().id;
    } else {
      ids.insert(ids.begin(), page.answers.size(), 0);
      for (size_t i = 0; i < page.answers.size(); ++i) ids[i] = page.answers[i].id;
      if (!page.newer || page.answers.empty()) break;
      query.after = page.answers.front().id;
    }
  }
  return ids;
}

TEST_P(StoreContract, PagesWalkEveryAnswerOnceEitherWayAndCanLeaveOutEmptyReports) {
  auto store = Open();
  std::vector<NewAnswer> answers;
  for (int i = 0; i < 250; ++i) answers.push_back(Answer("answer " + std::to_string(i)));
  // Empty reports (every answer blank) among them: only their bodies tell.
  answers.insert(answers.begin() + 40, Answer(Lines(kEmptyArtist), ""));
  NewAnswer coder = Answer(Lines(kEmptyCoder), "");
  coder.form = "coder";
  answers.insert(answers.begin() + 170, coder);
  const auto stored = store->AddAll(answers);
  std::vector<int64_t> newest_first, shown_newest_first;
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) newest_first.push_back(it->id);
  for (size_t i = stored.size(); i-- > 0;)
    if (i != 40 && i != 170) shown_newest_first.push_back(stored[i].id);

  inbox::PageQuery newest;  // the first page
  const inbox::AnswerPage first = store->ListPage(newest);
  EXPECT_EQ(first.total, 252);
  EXPECT_EQ(first.unread, 252);
  EXPECT_EQ(first.blank, 2);
  EXPECT_FALSE(first.newer);
  EXPECT_TRUE(first.older);

  std::vector<size_t> sizes;
  EXPECT_EQ(Walk(*store, newest, true, &sizes), newest_first);
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 52}));
  inbox::PageQuery oldest;
  oldest.after = 0;
  const inbox::AnswerPage last = store->ListPage(oldest);
  ASSERT_EQ(last.answers.size(), 100u);
  EXPECT_EQ(last.answers.back().id, stored.front().id);
  EXPECT_TRUE(last.newer);
  EXPECT_FALSE(last.older);
  EXPECT_EQ(Walk(*store, oldest, false), newest_first);

  inbox::PageQuery hidden;
  hidden.hide_blank = true;
  EXPECT_EQ(Walk(*store, hidden, true), shown_newest_first);
  hidden.after = 0;
  EXPECT_EQ(Walk(*store, hidden, false), shown_newest_first);

  // Which are empty reports, in the summaries and the counts.
  const auto list = store->List();
  ASSERT_EQ(list.size(), 252u);
  for (const auto& a : list)
    EXPECT_EQ(a.blank, a.id == stored[40].id || a.id == stored[170].id) << a.id;
  EXPECT_TRUE(store->Get(stored[40].id)->blank);
  EXPECT_FALSE(store->Get(stored[41].id)->blank);
  ASSERT_TRUE(store->MarkRead(stored[0].id));
  ASSERT_TRUE(store->MarkRead(stored[0].id));  // again: still there, counted once
  ASSERT_TRUE(store->MarkRead(stored[40].id));
  ASSERT_TRUE(store->Remove(stored[40].id));
  ASSERT_TRUE(store->Remove(stored[1].id));
  EXPECT_FALSE(store->MarkRead(stored[1].id));
  const inbox::AnswerPage after = store->ListPage(newest);
  EXPECT_EQ(after.total, 250);
  EXPECT_EQ(after.unread, 249);
  EXPECT_EQ(after.blank, 1);

  // A page next to an answer deleted meanwhile still starts there.
  inbox::PageQuery past_deleted;
  past_deleted.before = stored[1].id;
  ASSERT_FALSE(store->ListPage(past_deleted).answers.empty());
  EXPECT_EQ(store->ListPage(past_deleted).answers.front().id, stored[0].id);
  EXPECT_TRUE(store->ListPage(past_deleted).newer);
}

TEST_P(StoreContract, AnEmptyInboxIsOnePageWithNothingBeyond) {
  auto store = Open();
  for (int64_t after : {int64_t{-1}, int64_t{0}}) {
    inbox::PageQuery query;
    query.after = after;
    const inbox::AnswerPage page = store->ListPage(query);
    EXPECT_TRUE(page.answers.empty());
    EXPECT_FALSE(page.newer || page.older);
    EXPECT_EQ(page.total, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, testing::Values(kPostgres, kSqlite),
                         [](const auto& info) { return info.param.name; });

// What only a database shared by several processes must do. Each Store
// object here has connections of its own, as a serve process has.
class PostgresShared : public testing::Test {
 protected:
  std::string database_ = FreshDatabase();
  std::string url_ = SharedCluster().Url(database_);
};

TEST_F(PostgresShared, ManyFirstStartsAtOnceMakeOneSchema) {
  constexpr int kStarts = 12;
  std::atomic<int> ready = 0;
  std::vector<std::string> errors(kStarts);
  std::vector<std::unique_ptr<Store>> stores(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStarts) std::this_thread::yield();
      try {
        stores[i] = inbox::OpenPostgresStore(url_, 0);
      } catch (const inbox::StoreError& error) {
        errors[i] = error.what();
      }
    });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kStarts; ++i) EXPECT_EQ(errors[i], "") << "start " << i;
  EXPECT_EQ(SharedCluster().Query(database_, "SELECT count(*) FROM inbox_schema"), "1");
  // They all work on the one inbox.
  int64_t id = stores[0]->AddAll({Answer("seen by all")})[0].id;
  for (auto& store : stores) {
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get(id)->body, "seen by all");
  }
}

// Groups commit at once, each checking the cap against those committed
// when it began: the cap is passed at most by the others in flight then.
TEST_F(PostgresShared, TheCapIsPassedAtMostByTheGroupsInFlight) {
  constexpr int kStores = 4, kTries = 10;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(inbox::OpenPostgresStore(url_, 100));
  // 40 answers of 10 bytes try for a cap of 100 at once, one group in flight
  // from each store: ten get in, and at most three more.
  std::atomic<int> created = 0, full = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < kTries; ++n) {
        char body[16];
        snprintf(body, sizeof body, "s%d-n%02d....", i, n);
        ASSERT_EQ(strlen(body), 10u);
        try {
          if (stores[i]->AddAll({Answer(body)})[0].created) created.fetch_add(1);
        } catch (const inbox::StoreFull&) {
          full.fetch_add(1);
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_GE(created.load(), 10);
  EXPECT_LE(created.load(), 10 + kStores - 1);
  EXPECT_EQ(created.load() + full.load(), kStores * kTries);
  int64_t total = 0;
  for (const auto& summary : stores[0]->List()) total += summary.size;
  EXPECT_EQ(total, 10 * created.load());
  // Past the cap nothing new gets in, from any store; a repeat still does.
  for (auto& store : stores) EXPECT_THROW(store->AddAll({Answer("one more.")}), inbox::StoreFull);
  EXPECT_FALSE(stores[1]->AddAll({Answer("s0-n00....")})[0].created);
}

// The counts the sysop's page shows, summed from each connection's row,
// against the answers themselves.
void ExpectCountsMatchTheAnswers(Store& store, const std::string& database) {
  const inbox::AnswerPage page = store.ListPage({});
  const std::string counted =
      std::to_string(page.total) + "," + std::to_string(page.unread) + "," +
      std::to_string(page.blank) + "," +
      SharedCluster().Query(database, "SELECT coalesce(sum(body_bytes), 0) FROM inbox_counts");
  EXPECT_EQ(counted, SharedCluster().Query(
                         database,
                         "SELECT concat_ws(',', count(*), count(*) FILTER (WHERE NOT read), "
                         "count(*) FILTER (WHERE blank), coalesce(sum(size), 0)) "
                         "FROM inbox_answers"));
}

TEST_F(PostgresShared, CountsStayExactUnderConcurrentAddsRepeatsRemovalsMarksAndStarts) {
  constexpr int kStores = 2, kThreadsEach = 4, kRounds = 40;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(inbox::OpenPostgresStore(url_, 0));
  const std::string blank = Lines(kEmptyCoder);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kStores * kThreadsEach; ++t)
    threads.emplace_back([&, t] {
      Store& store = *stores[t % kStores];
      try {
        for (int round = 0; round < kRounds; ++round) {
          const std::string own = "own " + std::to_string(t) + " " + std::to_string(round);
          // A new answer, one every thread sends, and the empty report.
          auto got = store.AddAll({Answer(own), Answer("shared " + std::to_string(round % 7)),
                                   Answer(blank), Answer(own)});
          if (round % 3 == 0) store.MarkRead(got[1].id);
          if (round % 4 == 1) store.Remove(got[0].id);
          if (round % 5 == 2) store.Remove(got[1].id);  // maybe another thread's too
          if (round % 6 == 3) store.Remove(got[2].id);
          if (round % 2 == 0) store.MarkRead(got[2].id);
        }
      } catch (const inbox::StoreError& error) {
        ADD_FAILURE() << error.what();
        failures.fetch_add(1);
      }
    });
  // A third process starts (and recounts) in the middle of it all.
  std::unique_ptr<Store> late;
  threads.emplace_back([&] { late = inbox::OpenPostgresStore(url_, 0); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectCountsMatchTheAnswers(*stores[0], database_);
  ExpectCountsMatchTheAnswers(*late, database_);
  // And still after a start's recount.
  ExpectCountsMatchTheAnswers(*inbox::OpenPostgresStore(url_, 0), database_);
}

// The sysop removes an answer while it is sent again: the sender gets an id
// of a stored answer (the old one, or a new one once the old is gone), never
// an error.
TEST_F(PostgresShared, ARepeatRacingItsRemovalGetsTheOldIdOrANewOne) {
  auto sender = inbox::OpenPostgresStore(url_, 0);
  auto sysop = inbox::OpenPostgresStore(url_, 0);
  constexpr int kSends = 300;
  std::atomic<int64_t> latest = sender->AddAll({Answer("again")})[0].id;
  std::atomic<bool> done = false;
  std::atomic<int> removed = 0;
  std::thread remover([&] {
    while (!done)
      if (sysop->Remove(latest.load())) removed.fetch_add(1);
  });
  std::set<int64_t> ids = {latest.load()};
  int errors = 0;
  for (int n = 0; n < kSends; ++n) {
    try {
      // With a new answer beside it in the group.
      const auto got = sender->AddAll({Answer("beside " + std::to_string(n)), Answer("again")});
      if (got[1].created) {
        EXPECT_TRUE(ids.insert(got[1].id).second) << "a new answer with an old id";
        latest = got[1].id;
      } else {
        EXPECT_EQ(got[1].id, latest.load()) << "a repeat given another id than the stored one";
      }
      EXPECT_TRUE(got[0].created);
    } catch (const inbox::StoreError& error) {
      ++errors;
      ADD_FAILURE() << error.what();
    }
  }
  done = true;
  remover.join();
  EXPECT_EQ(errors, 0);
  EXPECT_GT(removed.load(), 0) << "the removals never met the sends";
  // Every id given for the answer but the last was removed; the last, if
  // there still, holds it.
  EXPECT_EQ(ids.size(),
            static_cast<size_t>(removed.load()) + (sender->Get(latest.load()).has_value() ? 1 : 0));
  if (auto last = sender->Get(latest.load())) {
    EXPECT_EQ(last->body, "again");
  }
  ExpectCountsMatchTheAnswers(*sender, database_);
}

TEST_F(PostgresShared, TheSameBytesFromTwoProcessesAtOnceAreStoredOnce) {
  auto first = inbox::OpenPostgresStore(url_, 0);
  auto second = inbox::OpenPostgresStore(url_, 0);
  constexpr int kAnswers = 60;
  std::vector<int64_t> ids[2];
  auto send = [&](Store& store, std::vector<int64_t>& into) {
    for (int i = 0; i < kAnswers; ++i)
      into.push_back(store.AddAll({Answer("both " + std::to_string(i))})[0].id);
  };
  std::thread a(send, std::ref(*first), std::ref(ids[0]));
  std::thread b(send, std::ref(*second), std::ref(ids[1]));
  a.join();
  b.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(first->List().size(), static_cast<size_t>(kAnswers));
}

TEST_F(PostgresShared, AGroupRefusedByTheDatabaseStoresNoneAndLeavesTheStoreWorking) {
  auto store = inbox::OpenPostgresStore(url_, 0);
  // The database takes text in UTF-8 only: the third answer's source fails
  // in the middle of the group's statements.
  NewAnswer bad = Answer("third");
  bad.source = "\xFF\xFE";
  EXPECT_THROW(store->AddAll({Answer("first"), Answer("second"), bad, Answer("fourth")}),
               inbox::StoreError);
  EXPECT_EQ(store->List().size(), 0u);
  for (int round = 0; round < 3; ++round) {
    auto stored = store->AddAll({Answer("first"), Answer("first"), Answer("second")});
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].created, round == 0);
    EXPECT_EQ(stored[1].id, stored[0].id);
    EXPECT_FALSE(stored[1].created);
  }
  EXPECT_EQ(store->List().size(), 2u);
}

TEST_F(PostgresShared, ByteCountIsMendedAtStart) {
  // Rows removed by hand, behind the store's back, free their room at the
  // next start.
  {
    auto store = inbox::OpenPostgresStore(url_, 10);
    store->AddAll({Answer("0123456789")});
    EXPECT_THROW(store->AddAll({Answer("x")}), inbox::StoreFull);
  }
  SharedCluster().Query(database_, "DELETE FROM inbox_answers");
  auto store = inbox::OpenPostgresStore(url_, 10);
  EXPECT_TRUE(store->AddAll({Answer("x")})[0].created);
}

// The first schema, as vexa-inbox made it before empty reports and the
// list's counts.
const char* kFirstSchema = R"(
    CREATE TABLE inbox_schema (version integer NOT NULL);
    INSERT INTO inbox_schema VALUES (1);
    CREATE TABLE inbox_answers (id bigserial PRIMARY KEY, file_name text NOT NULL,
      form text NOT NULL, handle bytea NOT NULL, body bytea NOT NULL, digest text NOT NULL UNIQUE,
      source text NOT NULL, size bigint NOT NULL, received_at bigint NOT NULL,
      read boolean NOT NULL DEFAULT false);
    CREATE INDEX inbox_answers_newest ON inbox_answers (received_at DESC, id DESC);
    CREATE TABLE inbox_state (only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
      body_bytes bigint NOT NULL DEFAULT 0, password_hash text NOT NULL DEFAULT '');
    INSERT INTO inbox_state DEFAULT VALUES;
    CREATE TABLE inbox_sessions (token_digest text PRIMARY KEY, expires_at bigint NOT NULL);)";

// Three answers, the second an empty report, the first read.
std::string ThreeOldAnswers() {
  const auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "'\\x";
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out + "'";
  };
  std::string sql;
  const std::string bodies[] = {"one", Lines(kEmptyCoder), "three"};
  for (int i = 0; i < 3; ++i)
    sql +=
        "INSERT INTO inbox_answers (file_name, form, handle, body, digest, source, size, "
        "received_at, read) VALUES ('ART.VXA', 'coder', '\\x', " +
        hex(bodies[i]) + ", 'd" + std::to_string(i) + "', 'x', " +
        std::to_string(bodies[i].size()) + ", 1, " + (i == 0 ? "true" : "false") + ");";
  return sql;
}

// Opened, an old database is brought up to date, its counts made from the
// answers.
void ExpectTheThreeOldAnswersCounted(Store& store, const std::string& database) {
  const inbox::AnswerPage page = store.ListPage({});
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.unread, 2);
  EXPECT_EQ(page.blank, 1);
  ASSERT_EQ(page.answers.size(), 3u);
  EXPECT_TRUE(page.answers[1].blank);
  EXPECT_FALSE(page.answers[0].blank || page.answers[2].blank);
  EXPECT_EQ(SharedCluster().Query(database, "SELECT version FROM inbox_schema"), "5");
  EXPECT_EQ(SharedCluster().Query(database, "SELECT count(*) FROM inbox_outbox"), "0");
  EXPECT_EQ(SharedCluster().Query(database, "SELECT sum(body_bytes) FROM inbox_counts"),
            std::to_string(3 + Lines(kEmptyCoder).size() + 5));
  inbox::PageQuery hidden;
  hidden.hide_blank = true;
  EXPECT_EQ(store.ListPage(hidden).answers.size(), 2u);
}

TEST_F(PostgresShared, TheFirstSchemaGetsItsEmptyReportsMarkedAndItsCountsMade) {
  SharedCluster().Query(database_, kFirstSchema + ThreeOldAnswers());
  auto store = inbox::OpenPostgresStore(url_, 0);
  ExpectTheThreeOldAnswersCounted(*store, database_);
}

// Version 3 kept the counts in the one row of shared state (here wrong, as
// rows removed by hand leave them): they move to rows of their own, the
// password stays.
TEST_F(PostgresShared, TheThirdSchemaKeepsItsPasswordAndGetsCountsOfItsOwn) {
  const std::string third = std::string(kFirstSchema) + R"(
    ALTER TABLE inbox_answers ADD COLUMN blank boolean NOT NULL DEFAULT false;
    ALTER TABLE inbox_state ADD COLUMN answers bigint NOT NULL DEFAULT 0,
      ADD COLUMN unread bigint NOT NULL DEFAULT 0, ADD COLUMN blank bigint NOT NULL DEFAULT 0;
    CREATE INDEX inbox_answers_shown ON inbox_answers (id) WHERE NOT blank;
    UPDATE inbox_schema SET version = 3;
    UPDATE inbox_state SET password_hash = '$argon2id$kept', body_bytes = 999, answers = 9,
      unread = 9, blank = 9;)" +
                            inbox::notify::kPostgresOutboxSchema;
  SharedCluster().Query(
      database_,
      third + ThreeOldAnswers() + "UPDATE inbox_answers SET blank = true WHERE digest = 'd1';");
  auto store = inbox::OpenPostgresStore(url_, 0);
  ExpectTheThreeOldAnswersCounted(*store, database_);
  EXPECT_EQ(store->PasswordHash(), "$argon2id$kept");
  EXPECT_EQ(SharedCluster().Query(database_,
                                  "SELECT count(*) FROM information_schema.columns "
                                  "WHERE table_name = 'inbox_state'"),
            "2");
  // And it takes answers on.
  EXPECT_TRUE(store->AddAll({Answer("four")})[0].created);
  ExpectCountsMatchTheAnswers(*store, database_);
}

TEST_F(PostgresShared, ANewerSchemaIsRefused) {
  inbox::OpenPostgresStore(url_, 0);
  SharedCluster().Query(database_, "UPDATE inbox_schema SET version = 99");
  try {
    inbox::OpenPostgresStore(url_, 0);
    ADD_FAILURE() << "opened a database of schema 99";
  } catch (const inbox::StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("version 99"), std::string::npos) << error.what();
  }
}

TEST(PostgresOpen, AnUnreachableServerIsAStoreError) {
  const std::string urls[] = {
      "postgresql:///none?host=/nonexistent-folder&port=5432&user=postgres",
      "postgresql://[::1:5432/bad",
      SharedCluster().Url("no_such_database"),
  };
  for (const std::string& url : urls)
    EXPECT_THROW(inbox::OpenPostgresStore(url, 0), inbox::StoreError) << url;
}

// A server that takes fewer connections than the pool would open (its
// max_connections shared by several serve processes): calls wait for a
// connection of the pool rather than fail. Separate cluster, restarted
// with the setting.
TEST(PostgresBusy, ARefusedConnectionWaitsForOneOfThePoolInsteadOfFailing) {
  PostgresCluster cluster;
  const std::string url = cluster.NewDatabase("busy");
  cluster.Query("postgres", "ALTER SYSTEM SET max_connections = 8");
  cluster.Stop("fast");
  cluster.Start();
  auto store = inbox::OpenPostgresStore(url, 0);
  ASSERT_GT(store->GroupsAtOnce(), 8u) << "the pool would not outgrow the server";
  constexpr int kThreads = 24, kEach = 10;
  std::atomic<int> ready = 0, failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        try {
          store->AddAll({Answer("busy " + std::to_string(t) + " " + std::to_string(i))});
        } catch (const inbox::StoreError& error) {
          if (failures.fetch_add(1) == 0) ADD_FAILURE() << error.what();
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->List().size(), static_cast<size_t>(kThreads * kEach));
}

// The server restarts under a running store. Separate cluster: the others'
// tests keep theirs.
TEST(PostgresRestart, CallsFailWhileTheServerIsAwayAndWorkAgainAfter) {
  PostgresCluster cluster;
  const std::string url = cluster.NewDatabase("restart");
  auto store = inbox::OpenPostgresStore(url, 0);
  const int64_t kept = store->AddAll({Answer("before the crash")})[0].id;

  // A crash: no checkpoint, the committed answer must come back from the log.
  cluster.Stop("immediate");
  EXPECT_THROW(store->AddAll({Answer("while away")}), inbox::StoreError);
  EXPECT_THROW(store->List(), inbox::StoreError);
  EXPECT_THROW(store->Get(kept), inbox::StoreError);
  cluster.Start();

  // The first call after the restart already works: the pooled connection
  // that died is replaced without an error.
  auto got = store->Get(kept);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "before the crash");
  auto after = store->AddAll({Answer("after"), Answer("before the crash")});
  EXPECT_TRUE(after[0].created);
  EXPECT_EQ(after[1].id, kept);
  EXPECT_EQ(store->List().size(), 2u);

  // Several threads' connections all died: every one is replaced.
  std::atomic<int> failures = 0;
  auto six_threads = [&](const std::string& round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        try {
          store->AddAll({Answer(round + std::to_string(t))});
          store->List();
        } catch (const inbox::StoreError&) {
          failures.fetch_add(1);
        }
      });
    for (auto& thread : threads) thread.join();
  };
  six_threads("filling the pool ");
  cluster.Stop("fast");
  cluster.Start();
  six_threads("after the restart ");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->List().size(), 14u);
}

}  // namespace
