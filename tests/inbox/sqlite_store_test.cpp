// The SQLite store and the group-committing writer in process, over real
// database files: duplicates, the cap, ids, the schema's version, sessions,
// several threads at once, and what one group commit does for many waiters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "inbox/digest.h"
#include "inbox/store.h"
#include "inbox/writer.h"
#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/sqlite_schema3.h"
#include "tests/support/run_program.h"

namespace {

// Equal handles give equal bytes and an equal digest, so a test makes a duplicate just by
// repeating a handle. The values go by position: file name, form, handle, body, digest, source
// address.
inbox::NewAnswer Answer(const std::string& handle) {
  const std::string body = CoderReport(handle);
  return {"ART.VXA", "coder", handle, body, inbox::Sha256Hex(body), "127.0.0.1"};
}

// SetUp makes only a directory and a URL. Tests open the store themselves, often several times on
// the same URL, to see what the file keeps.
class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    url_ = "sqlite:" + dir_ + "/inbox.db";
  }
  std::string dir_, url_;
};

TEST_F(SqliteStoreTest, TheSameBytesAreStoredOnceEvenWithinAGroup) {
  const auto store = inbox::OpenStore(url_, 0);
  // The repeat travels in the same call as its original, so it has to be matched within the group
  // and not only against earlier commits. Results come back in the order of the input, which pairs
  // index 2 with index 0.
  const auto first = store->AddAll({Answer("a"), Answer("b"), Answer("a")});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].created && first[1].created);
  EXPECT_FALSE(first[2].created);
  EXPECT_EQ(first[2].id, first[0].id);
  EXPECT_NE(first[1].id, first[0].id);
  const auto again = store->AddAll({Answer("b")});
  EXPECT_FALSE(again[0].created);
  EXPECT_EQ(again[0].id, first[1].id);
  ASSERT_EQ(store->List().size(), 2u);

  const auto answer = store->Get(first[1].id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, CoderReport("b"));
  EXPECT_EQ(answer->digest, inbox::Sha256Hex(CoderReport("b")));
  EXPECT_EQ(answer->handle, "b");
  EXPECT_EQ(answer->form, "coder");
  EXPECT_EQ(answer->file_name, "ART.VXA");
  EXPECT_EQ(answer->source, "127.0.0.1");
  EXPECT_EQ(answer->size, static_cast<int64_t>(CoderReport("b").size()));
  EXPECT_FALSE(answer->read);
  EXPECT_NEAR(static_cast<double>(answer->received_at), static_cast<double>(std::time(nullptr)),
              60);
}

TEST_F(SqliteStoreTest, AGroupPastTheCapStoresNoneOfIt) {
  // One-letter handles give bodies of one length, so a cap of 2 * one holds exactly two of them.
  const int64_t one = static_cast<int64_t>(CoderReport("a").size());
  const auto store = inbox::OpenStore(url_, 2 * one);
  // The first two would fit alone; the empty list below shows that the whole call is undone, not
  // cut off at the cap.
  EXPECT_THROW(store->AddAll({Answer("a"), Answer("b"), Answer("c")}), inbox::StoreFull);
  EXPECT_TRUE(store->List().empty());
  // Up to the cap exactly is fine; a repeat adds nothing and still goes.
  EXPECT_EQ(store->AddAll({Answer("a"), Answer("b")}).size(), 2u);
  EXPECT_FALSE(store->AddAll({Answer("a")})[0].created);
  EXPECT_THROW(store->AddAll({Answer("c")}), inbox::StoreFull);
  // Room made by a delete is room again, and the total is kept across opens.
  ASSERT_TRUE(store->Remove(store->List().front().id));
  EXPECT_TRUE(inbox::OpenStore(url_, 2 * one)->AddAll({Answer("c")})[0].created);
  EXPECT_THROW(inbox::OpenStore(url_, 2 * one)->AddAll({Answer("d")}), inbox::StoreFull);
  // The cap belongs to the opened store, not to the file: opened with 0 there is none, and a third
  // body goes in beside the two that filled 2 * one.
  EXPECT_NO_THROW(inbox::OpenStore(url_, 0)->AddAll({Answer("d")}));
}

TEST_F(SqliteStoreTest, IdsAreNeverGivenTwiceAndReadAndRemoveSayWhetherTheyFoundIt) {
  const auto store = inbox::OpenStore(url_, 0);
  const int64_t a = store->AddAll({Answer("a")})[0].id;
  const int64_t b = store->AddAll({Answer("b")})[0].id;
  EXPECT_TRUE(store->MarkRead(a));
  EXPECT_TRUE(store->Get(a)->read);
  EXPECT_FALSE(store->Get(b)->read);
  EXPECT_TRUE(store->Remove(b));
  EXPECT_FALSE(store->Remove(b));
  EXPECT_FALSE(store->MarkRead(b));
  EXPECT_FALSE(store->Get(b));
  // b was the highest id and its row is gone, so an id taken as the largest present plus one would
  // come out as b again.
  EXPECT_GT(store->AddAll({Answer("b")})[0].id, b);
  const auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GT(list[0].id, list[1].id);  // newest first
}

TEST_F(SqliteStoreTest, TheSchemaIsMadeOnceKeptAcrossOpensAndANewerOneRefused) {
  { inbox::OpenStore(url_, 0)->AddAll({Answer("kept")}); }
  const auto store = inbox::OpenStore(url_, 0);
  ASSERT_EQ(store->List().size(), 1u);
  EXPECT_EQ(store->List()[0].handle, "kept");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/inbox.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0),
            5);  // 4 was without the digest's index, 5 the pending notices
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);  // one row
  sqlite3_finalize(s);
  // What the file is written with: the log and a sync at every commit.
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 6", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  try {
    inbox::OpenStore(url_, 0);
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const inbox::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("newer vexa-inbox"), std::string::npos) << e.what();
  }
}

TEST_F(SqliteStoreTest, WhatIsNotADatabaseIsRefusedWithTheFileNamed) {
  // SQLite takes an empty file for a new database, so this one is filled with bytes that are no
  // SQLite header.
  WriteFile(dir_ + "/text.db", std::string(4096, 'x'));
  // In turn: a file that is no database, a directory that does not exist, a scheme without a path,
  // and a path without a scheme.
  for (const std::string& url :
       {"sqlite:" + dir_ + "/text.db", "sqlite:" + dir_ + "/no/such/dir.db", std::string("sqlite:"),
        std::string("file.db")}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(inbox::OpenStore(url, 0), inbox::StoreError);
  }
  // The loop above has settled that this URL throws; here only the text of the message matters.
  try {
    inbox::OpenStore("sqlite:" + dir_ + "/text.db", 0);
  } catch (const inbox::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(dir_ + "/text.db"), std::string::npos) << e.what();
  }
}

TEST_F(SqliteStoreTest, PasswordAndSessions) {
  const auto store = inbox::OpenStore(url_, 0);
  EXPECT_EQ(store->PasswordHash(), "");
  store->SetPasswordHash("$argon2id$one");
  store->SetPasswordHash("$argon2id$two");
  // A second store reads the later hash, so setting one replaces the one before and writes it to
  // the file.
  EXPECT_EQ(inbox::OpenStore(url_, 0)->PasswordHash(), "$argon2id$two");

  const int64_t now = std::time(nullptr);
  store->AddSession("live", now + 100);
  store->AddSession("gone", now - 1);
  EXPECT_TRUE(store->SessionValid("live", now));
  // The end time is exclusive: a session ending at now + 100 is refused at exactly that second.
  // The caller passes the time in, so no test has to wait.
  EXPECT_FALSE(store->SessionValid("live", now + 100));
  EXPECT_FALSE(store->SessionValid("gone", now));
  EXPECT_FALSE(store->SessionValid("other", now));
  // Another process sharing the file knows the session.
  EXPECT_TRUE(inbox::OpenStore(url_, 0)->SessionValid("live", now));
  store->RemoveSession("live");
  EXPECT_FALSE(store->SessionValid("live", now));
}

TEST_F(SqliteStoreTest, ManyThreadsAtOnceEachGetTheirOwnIds) {
  const auto store = inbox::OpenStore(url_, 0);
  std::mutex mutex;
  std::set<int64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Handles such as "3-17" are unique across the 8 threads, so all 200 answers are new and a
        // shared id would leave the set short of 200.
        const auto stored = store->AddAll({Answer(std::to_string(t) + "-" + std::to_string(i))});
        // Taken after AddAll so that adds from different threads can overlap; it guards ids and is
        // held through List() to the end of the loop body.
        std::lock_guard lock(mutex);
        ids.insert(stored[0].id);
        store->List();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(store->List().size(), 200u);
}

// The real store behind a gate: AddAll waits while the gate is shut, and
// each call's group is kept.
class GatedStore : public inbox::Store {
 public:
  explicit GatedStore(std::unique_ptr<inbox::Store> store, size_t groups_at_once = 1)
      : store_(std::move(store)), groups_at_once_(groups_at_once) {}
  size_t GroupsAtOnce() const override { return groups_at_once_; }
  std::vector<inbox::Stored> AddAll(const std::vector<inbox::NewAnswer>& answers) override {
    std::unique_lock lock(mutex_);
    groups_.push_back(answers.size());
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    return store_->AddAll(answers);
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void WaitForCalls(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return groups_.size() >= count; });
  }
  std::vector<size_t> Groups() {
    std::lock_guard lock(mutex_);
    return groups_;
  }
  std::vector<inbox::AnswerSummary> List() override { return store_->List(); }
  inbox::AnswerPage ListPage(const inbox::PageQuery& q) override { return store_->ListPage(q); }
  std::optional<inbox::Answer> Get(int64_t id) override { return store_->Get(id); }
  bool MarkRead(int64_t id) override { return store_->MarkRead(id); }
  bool Remove(int64_t id) override { return store_->Remove(id); }
  std::string PasswordHash() override { return store_->PasswordHash(); }
  void SetPasswordHash(const std::string& e) override { store_->SetPasswordHash(e); }
  void AddSession(const std::string& t, int64_t e) override { store_->AddSession(t, e); }
  bool SessionValid(const std::string& t, int64_t n) override { return store_->SessionValid(t, n); }
  void RemoveSession(const std::string& t) override { store_->RemoveSession(t); }

 protected:
  std::unique_ptr<inbox::Store> store_;
  const size_t groups_at_once_;
  std::mutex mutex_;
  // Serves two conditions, the gate opening and a call arriving, so both signals use notify_all:
  // notify_one could wake the wrong waiter.
  std::condition_variable changed_;
  std::vector<size_t> groups_;
  bool open_ = false;
};

// `count` threads that each Add one answer through `writer`, their results kept.
struct Senders {
  // Returns with the threads still running. Both vectors have their full size before the first
  // thread starts and each thread writes only its own index, so no lock is needed, but results may
  // be read only after Join(). The object must stay in place, since the threads hold its address.
  Senders(inbox::Writer& writer, int count, const std::string& prefix)
      : results(count), errors(count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&writer, this, i, prefix] {
        // An exception leaving a thread's function would end the process, so it is kept as text;
        // an empty string means Add returned.
        try {
          results[i] = writer.Add(Answer(prefix + std::to_string(i)));
        } catch (const inbox::StoreFull&) {
          errors[i] = "full";
        } catch (const inbox::StoreError& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  void Join() {
    for (std::thread& t : threads) t.join();
  }
  // Must be joined before the object goes: destroying a joinable std::thread terminates the
  // program.
  std::vector<std::thread> threads;
  std::vector<inbox::Stored> results;
  std::vector<std::string> errors;
};

// Polls for at most 30 seconds, then demands the exact count. Answers the writer has already taken
// into a commit are not in it. A failed ASSERT leaves only this function, so the test still goes
// on to open the gate and join.
void WaitUntilWaiting(inbox::Writer& writer, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer.Waiting() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(writer.Waiting(), count);
}

TEST_F(SqliteStoreTest, TheWriterCommitsWhatArrivedMeanwhileAsOneGroup) {
  GatedStore store(inbox::OpenStore(url_, 0));
  inbox::Writer writer(store);
  Senders first(writer, 1, "first");
  store.WaitForCalls(1);  // the writer is inside the first commit
  Senders rest(writer, 49, "rest");
  WaitUntilWaiting(writer, 49);
  store.Open();
  first.Join();
  rest.Join();
  // Fifty separate commits would give fifty entries; 1 and 49 show that everything queued behind
  // the first commit went in one call.
  EXPECT_EQ(store.Groups(), (std::vector<size_t>{1, 49}));
  std::set<int64_t> ids = {first.results[0].id};
  for (int i = 0; i < 49; ++i) {
    EXPECT_EQ(rest.errors[i], "");
    EXPECT_TRUE(rest.results[i].created);
    ids.insert(rest.results[i].id);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(store.List().size(), 50u);
}

TEST_F(SqliteStoreTest, AGroupPastTheCapIsTriedOneByOne) {
  const auto size = [](const std::string& handle) {
    return static_cast<int64_t>(CoderReport(handle).size());
  };
  // Senders adds the index to the prefix, so these are the real handles. The cap leaves room for
  // exactly two of the four equally long "rest" bodies.
  GatedStore store(inbox::OpenStore(url_, size("first0") + 2 * size("rest0")));
  inbox::Writer writer(store);
  Senders first(writer, 1, "first");
  store.WaitForCalls(1);
  Senders rest(writer, 4, "rest");
  WaitUntilWaiting(writer, 4);
  store.Open();
  first.Join();
  rest.Join();
  // One stored first; of the four, two fit after it, two find it full.
  int stored = 0, full = 0;
  for (int i = 0; i < 4; ++i) {
    // Which two fit depends on the order the threads reached the queue, so only the totals are
    // checked.
    stored += rest.errors[i].empty();
    full += rest.errors[i] == "full";
  }
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(full, 2);
  EXPECT_EQ(store.List().size(), 3u);
}

TEST_F(SqliteStoreTest, StoppingTheWriterCommitsWhatIsQueuedAndThenRefuses) {
  GatedStore store(inbox::OpenStore(url_, 0));
  inbox::Writer writer(store);
  Senders first(writer, 1, "first");
  store.WaitForCalls(1);
  Senders rest(writer, 5, "rest");
  WaitUntilWaiting(writer, 5);
  // Stop() gets its own thread so that this one is free to open the gate holding the first commit.
  // The two may run in either order; the five queued answers must be stored both ways.
  std::thread stopper([&] { writer.Stop(); });
  store.Open();
  stopper.join();
  first.Join();
  rest.Join();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rest.errors[i], "") << i;
  EXPECT_EQ(store.List().size(), 6u);
  // After Stop() an Add is refused with an exception and does not wait for a commit that will not
  // come.
  EXPECT_THROW(writer.Add(Answer("late")), inbox::StoreError);
}

TEST_F(SqliteStoreTest, WithTwoGroupsInFlightEachAnswerIsCommittedOnceAndStopWaitsForBoth) {
  GatedStore store(inbox::OpenStore(url_, 0), 2);
  inbox::Writer writer(store);
  Senders first(writer, 1, "first");
  store.WaitForCalls(1);
  Senders second(writer, 1, "second");
  store.WaitForCalls(2);  // a second group in flight beside the first
  Senders rest(writer, 30, "rest");
  WaitUntilWaiting(writer, 30);
  std::thread stopper([&] { writer.Stop(); });
  store.Open();
  stopper.join();
  first.Join();
  second.Join();
  rest.Join();
  EXPECT_EQ(store.Groups(), (std::vector<size_t>{1, 1, 30}));
  std::set<int64_t> ids = {first.results[0].id, second.results[0].id};
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(rest.errors[i], "") << i;
    ids.insert(rest.results[i].id);
  }
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(store.List().size(), 32u);
}

// A store whose groups let go of the database halfway, as SQLite's do
// before the log's sync: each group waits at `written` and again before it
// is stored, each wait let through by the test.
class HalfwayStore : public GatedStore {
 public:
  explicit HalfwayStore(std::unique_ptr<inbox::Store> store) : GatedStore(std::move(store), 8) {}
  std::vector<inbox::Stored> AddGroup(const std::vector<inbox::NewAnswer>& answers,
                                      const std::function<void()>& written) override {
    std::unique_lock lock(mutex_);
    groups_.push_back(answers.size());
    const size_t mine = groups_.size() - 1;
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_ > 2 * mine; });
    lock.unlock();
    written();
    lock.lock();
    changed_.wait(lock, [&] { return let_ > 2 * mine + 1; });
    lock.unlock();
    return store_->AddAll(answers);
  }
  // Lets the waits up to this many through.
  void Let(size_t waits) {
    std::lock_guard lock(mutex_);
    let_ = waits;
    changed_.notify_all();
  }

 private:
  size_t let_ = 0;
};

// The next group is cut when the last one lets go of the database: it holds
// all that came while that one was written, and begins while that one
// still waits for the disk.
TEST_F(SqliteStoreTest, TheNextGroupIsCutWhenTheLastLetsGoOfTheDatabase) {
  HalfwayStore store(inbox::OpenStore(url_, 0));
  inbox::Writer writer(store);
  Senders first(writer, 1, "first");
  store.WaitForCalls(1);
  Senders rest(writer, 30, "rest");
  WaitUntilWaiting(writer, 30);  // none of them leads while the first writes
  store.Let(1);                  // the first lets go of the database
  store.WaitForCalls(2);         // and the rest begins as one group
  EXPECT_EQ(store.Groups(), (std::vector<size_t>{1, 30}));
  Senders late(writer, 5, "late");
  WaitUntilWaiting(writer, 5);
  store.Let(4);  // both groups done with the database, the first stored
  first.Join();
  store.WaitForCalls(3);
  store.Let(6);
  rest.Join();
  late.Join();
  EXPECT_EQ(store.Groups(), (std::vector<size_t>{1, 30, 5}));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(rest.errors[i], "") << i;
  EXPECT_EQ(store.List().size(), 36u);
}

// The store hands its log to the kernel in batches and syncs it outside the
// writing connection: groups far past one write's size (SQLite's own writes
// stop at 128 KiB) and past a batch's limit, from threads at once, each
// committed whole, as another program reading the file sees it.
TEST_F(SqliteStoreTest, LargeGroupsFromManyThreadsAreInTheFileAsAnotherReaderSeesIt) {
  constexpr int kThreads = 4, kGroups = 3, kPerGroup = 2500;
  {
    const auto store = inbox::OpenStore(url_, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int g = 0; g < kGroups; ++g) {
          std::vector<inbox::NewAnswer> group;
          for (int n = 0; n < kPerGroup; ++n)
            group.push_back(
                Answer(std::to_string(t) + "-" + std::to_string(g) + "-" + std::to_string(n)));
          const auto stored = store->AddAll(group);
          for (const auto& one : stored) EXPECT_TRUE(one.created);
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/inbox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*), count(DISTINCT handle), (SELECT answers FROM "
                               "totals) FROM answers",
                               -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), kThreads * kGroups * kPerGroup);
  EXPECT_EQ(sqlite3_column_int(count, 1), kThreads * kGroups * kPerGroup);
  EXPECT_EQ(sqlite3_column_int(count, 2), kThreads * kGroups * kPerGroup);
  sqlite3_finalize(count);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

// A file of the first schema, as vexa-inbox wrote it before empty reports
// and the list's counts: opened, it is brought up to date with what it holds.
TEST_F(SqliteStoreTest, AFileOfTheFirstSchemaGetsItsEmptyReportsMarkedAndItsCountsMade) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/inbox.db").c_str(), &db), SQLITE_OK);
  const char* first_schema = R"(
    CREATE TABLE schema_version (version INTEGER NOT NULL);
    INSERT INTO schema_version VALUES (1);
    CREATE TABLE answers (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL,
      form TEXT NOT NULL, handle BLOB NOT NULL, body BLOB NOT NULL, digest TEXT NOT NULL UNIQUE,
      source TEXT NOT NULL, received_at INTEGER NOT NULL, read INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE totals (bytes INTEGER NOT NULL);
    INSERT INTO totals VALUES (0);
    CREATE TRIGGER answers_added AFTER INSERT ON answers
      BEGIN UPDATE totals SET bytes = bytes + length(NEW.body); END;
    CREATE TRIGGER answers_removed AFTER DELETE ON answers
      BEGIN UPDATE totals SET bytes = bytes - length(OLD.body); END;
    CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE sessions (token_digest TEXT PRIMARY KEY, expires_at INTEGER NOT NULL);)";
  ASSERT_EQ(sqlite3_exec(db, first_schema, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db,
                         "INSERT INTO answers (file_name, form, handle, body, digest, "
                         "source, received_at, read) VALUES ('ART.VXA', ?, ?, ?, ?, 'x', 1, ?)",
                         -1, &insert, nullptr),
      SQLITE_OK);
  const struct {
    const char* form;
    std::string handle, body;
    int read;
  } rows[] = {{"coder", "a", CoderReport("a"), 1},
              {"artist", "", Lines(kEmptyArtist), 0},
              {"coder", "b", CoderReport("b"), 0}};
  for (const auto& row : rows) {
    const std::string digest = inbox::Sha256Hex(row.body);
    sqlite3_bind_text(insert, 1, row.form, -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, row.handle.data(), static_cast<int>(row.handle.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, row.body.data(), static_cast<int>(row.body.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, row.read);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);

  const auto store = inbox::OpenStore(url_, 0);
  const inbox::AnswerPage page = store->ListPage({});
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.unread, 2);
  EXPECT_EQ(page.blank, 1);
  ASSERT_EQ(page.answers.size(), 3u);
  EXPECT_FALSE(page.answers[0].blank);
  EXPECT_TRUE(page.answers[1].blank);
  EXPECT_FALSE(page.answers[2].blank);
  // The counts go on from there.
  ASSERT_TRUE(store->MarkRead(page.answers[0].id));
  store->AddAll({Answer("c")});
  const inbox::AnswerPage after = store->ListPage({});
  EXPECT_EQ(after.total, 4);
  EXPECT_EQ(after.unread, 2);
  inbox::PageQuery hidden;
  hidden.hide_blank = true;
  EXPECT_EQ(store->ListPage(hidden).answers.size(), 3u);
  // And on past version 2 to the notices' outbox and versions 4 and 5.
  sqlite3* migrated = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/inbox.db").c_str(), &migrated), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(migrated,
                               "SELECT (SELECT version FROM schema_version), "
                               "(SELECT count(*) FROM sqlite_master WHERE name = 'outbox')",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(migrated);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 5);
  EXPECT_EQ(sqlite3_column_int(s, 1), 1) << "no outbox table";
  sqlite3_finalize(s);
  sqlite3_close(migrated);
}

// One value of a query on the file, as another program sees it.
int64_t Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  int64_t value = -1;
  if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

// The counts the sysop's page shows equal the rows counted anew.
void ExpectCountsAsRecounted(inbox::Store& store, const std::string& path) {
  const inbox::AnswerPage page = store.ListPage({});
  EXPECT_EQ(page.total, Query(path, "SELECT count(*) FROM answers"));
  EXPECT_EQ(page.unread, Query(path, "SELECT count(*) FROM answers WHERE read = 0"));
  EXPECT_EQ(page.blank, Query(path, "SELECT count(*) FROM answers WHERE blank <> 0"));
  EXPECT_EQ(Query(path, "SELECT bytes FROM totals"),
            Query(path, "SELECT coalesce(sum(length(body)), 0) FROM answers"));
}

// A file of version 3, as the last vexa-inbox before it wrote it: its
// answers keep their ids and counts, the digest's index goes, the same bytes
// are still found, and an id once given (even to an answer since removed) is
// never given again.
TEST_F(SqliteStoreTest, AFileOfVersionThreeKeepsItsAnswersIdsAndCountsWithoutTheDigestIndex) {
  const std::string path = dir_ + "/inbox.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kSqliteSchema3, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO settings VALUES ('password', 'kept hash')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO answers (id, file_name, form, handle, body, digest, "
                               "source, received_at, read) VALUES (?, 'ART.VXA', 'coder', ?, ?, "
                               "?, 'x', 1, ?)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  for (int id : {3, 7, 9}) {
    const inbox::NewAnswer a = Answer("old" + std::to_string(id));
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_blob(insert, 2, a.handle.data(), static_cast<int>(a.handle.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, a.body.data(), static_cast<int>(a.body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, a.digest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, id == 7);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // The highest id given was 12, that answer since removed.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sqlite_sequence SET seq = 12", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const auto store = inbox::OpenStore(url_, 0);
  EXPECT_EQ(Query(path, "SELECT version FROM schema_version"), 5);
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'answers' AND "
                  "type = 'index' AND sql IS NULL"),
            0)
      << "the digest's unique index is still there";
  EXPECT_EQ(Query(path, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  EXPECT_EQ(store->PasswordHash(), "kept hash");
  const inbox::AnswerPage page = store->ListPage({});
  ASSERT_EQ(page.answers.size(), 3u);
  EXPECT_EQ(page.answers[0].id, 9);
  EXPECT_EQ(page.answers[2].id, 3);
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.unread, 2);
  ExpectCountsAsRecounted(*store, path);

  const auto stored = store->AddAll({Answer("old7"), Answer("new"), Answer("new")});
  EXPECT_FALSE(stored[0].created);
  EXPECT_EQ(stored[0].id, 7);
  EXPECT_TRUE(stored[1].created);
  EXPECT_EQ(stored[1].id, 13);
  EXPECT_FALSE(stored[2].created);
  EXPECT_EQ(stored[2].id, 13);
  // Removed, the same bytes are a new answer again, under a new id.
  ASSERT_TRUE(store->Remove(9));
  const auto back = store->AddAll({Answer("old9")});
  EXPECT_TRUE(back[0].created);
  EXPECT_EQ(back[0].id, 14);
  ASSERT_TRUE(store->MarkRead(3));
  ExpectCountsAsRecounted(*store, path);
}

// Two stores on one file (serve and an import beside it): each finds what
// the other stored, after removals and after a group of its own rolled back
// (whose ids the other then gave).
TEST_F(SqliteStoreTest, TwoStoresOnOneFileFindEachOthersAnswers) {
  const auto serve = inbox::OpenStore(url_, 0);
  const auto import = inbox::OpenStore(url_, 0);
  const int64_t a = serve->AddAll({Answer("a")})[0].id;
  const auto in_import = import->AddAll({Answer("a"), Answer("b")});
  EXPECT_FALSE(in_import[0].created);
  EXPECT_EQ(in_import[0].id, a);
  ASSERT_TRUE(in_import[1].created);
  const auto in_serve = serve->AddAll({Answer("b")});
  EXPECT_FALSE(in_serve[0].created);
  EXPECT_EQ(in_serve[0].id, in_import[1].id);

  ASSERT_TRUE(import->Remove(a));
  EXPECT_TRUE(serve->AddAll({Answer("a")})[0].created);

  // A group refused (past the cap) leaves nothing behind: the ids it had
  // taken go to the other store's answers, which it then finds.
  const auto fits = inbox::OpenStore(url_, 1);  // capped: anything more is full
  EXPECT_THROW(fits->AddAll({Answer("c"), Answer("d")}), inbox::StoreFull);
  const auto e = import->AddAll({Answer("e"), Answer("f")});
  EXPECT_TRUE(e[0].created && e[1].created);
  const auto again = fits->AddAll({Answer("e"), Answer("f")});
  EXPECT_FALSE(again[0].created);
  EXPECT_EQ(again[0].id, e[0].id);
  EXPECT_FALSE(again[1].created);
  EXPECT_EQ(again[1].id, e[1].id);
  ExpectCountsAsRecounted(*serve, dir_ + "/inbox.db");
}

}  // namespace
