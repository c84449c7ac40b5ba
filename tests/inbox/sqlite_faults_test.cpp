// The SQLite store when its file or its disk fails: a damaged file refused at
// start (and still readable row by row when asked), only regular files taken
// as databases, and a small disk filled as far as the store goes: answers
// refused as the disk being full, the write-ahead log kept small, deletes
// still working.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inbox/digest.h"
#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/sqlite_schema3.h"
#include "tests/support/run_program.h"

namespace {

using namespace std::string_literals;

inbox::NewAnswer Answer(const std::string& handle) {
  const std::string body = CoderReport(handle);
  return {"ART.VXA", "coder", handle, body, inbox::Sha256Hex(body), "127.0.0.1"};
}

std::string Message(const std::function<void()>& open) {
  try {
    open();
  } catch (const inbox::StoreError& e) {
    return e.what();
  }
  return "";
}

// The page number of one of the table's leaves, by SQLite's own page map.
int LeafOfAnswers(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  int page = 0;
  if (sqlite3_prepare_v2(db,
                         "SELECT pageno FROM dbstat WHERE name = 'answers' AND pagetype = 'leaf' "
                         "ORDER BY pageno LIMIT 1 OFFSET 3",
                         -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    page = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return page;
}

TEST(SqliteFaults, ADamagedFileIsRefusedAtStartNamingItAndHowToRecover) {
  const std::string dir = MakeTempDir("sqlite-damaged");
  const std::string path = dir + "/inbox.db";
  {
    const auto store = inbox::OpenStore("sqlite:" + path, 0);
    std::vector<inbox::NewAnswer> answers;
    for (int i = 0; i < 200; ++i) answers.push_back(Answer("answer " + std::to_string(i)));
    store->AddAll(answers);
  }
  const int page = LeafOfAnswers(path);
  ASSERT_GT(page, 1) << "no page map (dbstat) in this SQLite";
  {
    // One of the answers' pages overwritten, as a bad sector or a stray write would.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(4096, '\x5A');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(page - 1) * 4096), 4096);
    close(fd);
  }
  const std::string why = Message([&] { inbox::OpenStore("sqlite:" + path, 0); });
  EXPECT_NE(why.find(path), std::string::npos) << why;
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
  EXPECT_NE(why.find("export"), std::string::npos) << why;
  EXPECT_NE(why.find(".recover"), std::string::npos) << why;

  // Unchecked, what is left reads row by row; the lost rows say they are damaged.
  inbox::OpenOptions unchecked;
  unchecked.check = false;
  const auto store = inbox::OpenStore("sqlite:" + path, 0, unchecked);
  int readable = 0, damaged = 0;
  for (int64_t id = 1; id <= 200; ++id) {
    try {
      const auto answer = store->Get(id);
      ASSERT_TRUE(answer) << id;
      EXPECT_EQ(answer->body, CoderReport("answer " + std::to_string(id - 1)));
      ++readable;
    } catch (const inbox::StoreDamaged&) {
      ++damaged;
    }
  }
  EXPECT_GT(damaged, 0);
  EXPECT_GT(readable, 150);
  EXPECT_THROW(store->List(), inbox::StoreDamaged);
}

TEST(SqliteFaults, OnlyARegularFileOrANewNameIsOpened) {
  const std::string dir = MakeTempDir("sqlite-not-a-file");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", dir + "/null-link");
  for (const std::string& path :
       {"/dev/null"s, "/dev/zero"s, dir, dir + "/fifo", dir + "/null-link"}) {
    const std::string why = Message([&] { inbox::OpenStore("sqlite:" + path, 0); });
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << path << ": " << why;
    EXPECT_NE(why.find(path), std::string::npos) << why;
  }
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";

  // A new name, and a link to a file, are files.
  EXPECT_NO_THROW(inbox::OpenStore("sqlite:" + dir + "/new.db", 0)->AddAll({Answer("a")}));
  std::filesystem::create_symlink(dir + "/new.db", dir + "/link.db");
  EXPECT_EQ(inbox::OpenStore("sqlite:" + dir + "/link.db", 0)->List().size(), 1u);
}

// Waits until every frame of the write-ahead log is in the database file, as
// the log's index tells (the frames in the log at offset 16 of the -shm
// file, those copied at offset 96).
bool LogCopied(const std::string& path, std::chrono::seconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = open((path + "-shm").c_str(), O_RDONLY);
    uint32_t frames = 0, copied = 1;
    const bool read = fd >= 0 && pread(fd, &frames, 4, 16) == 4 && pread(fd, &copied, 4, 96) == 4;
    if (fd >= 0) close(fd);
    if (read && frames == copied) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A 2 MiB tmpfs on `dir`, in a mount namespace of the child's own; "" or
// why not.
std::string SmallDisk(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: no private mount namespace";
  if (mount("vexa-inbox-full", dir.c_str(), "tmpfs", 0, "size=2m") != 0)
    return "skip: no tmpfs mounted";
  return "";
}

// In a child with a mount namespace of its own: a 2 MiB tmpfs on `dir`,
// filled with one answer per commit (the log grows most so) until the store
// says the disk is full; then the rest of the disk filled by another file,
// and deletes. Returns what failed, or "" and the count in `stored`.
std::string FillTheDisk(const std::string& dir, int& stored) {
  if (std::string why = SmallDisk(dir); !why.empty()) return why;
  const std::string path = dir + "/inbox.db";
  auto store = inbox::OpenStore("sqlite:" + path, 0);
  std::vector<int64_t> ids;
  for (int n = 0;; ++n) {
    try {
      ids.push_back(store->AddAll({Answer("answer " + std::to_string(n))})[0].id);
    } catch (const inbox::StoreFull&) {
      break;
    } catch (const inbox::StoreError& e) {
      return "answer " + std::to_string(n) + ": " + e.what() + " (not a full disk)";
    }
  }
  stored = static_cast<int>(ids.size());
  // The store copies the log into the file by itself once the writer rests.
  if (!LogCopied(path, std::chrono::seconds(10))) return "the log was never copied into the file";
  // Something else takes the rest of the disk, to the last byte, a moment
  // after the last answer.
  {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  // The sysop makes room: deletes work on the full disk.
  for (size_t i = 0; i < 200; ++i) {
    try {
      if (!store->Remove(ids[i])) return "delete " + std::to_string(i) + " found nothing";
    } catch (const inbox::StoreError& e) {
      return "delete " + std::to_string(i) + " on the full disk: " + e.what();
    }
  }
  try {
    if (store->List().size() != ids.size() - 200) return "the deletes did not all hold";
    // The room the deletes made takes new answers, once the other file is gone too.
    unlink((dir + "/filler").c_str());
    if (!store->AddAll({Answer("after the deletes")})[0].created) return "no answer after deletes";
    store.reset();
    if (inbox::OpenStore("sqlite:" + path, 0)->List().size() != ids.size() - 199)
      return "not as left after a new start";
  } catch (const inbox::StoreError& e) {
    return std::string("after the deletes: ") + e.what();
  }
  return "";
}

// Runs `work` in a child (which may mount a disk of its own) and returns
// what it returned.
std::string InChild(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string report = work();
    if (write(pipe_fds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return report + " (the child failed)";
  return report;
}

TEST(SqliteFaults, ASmallDiskHoldsAThousandAnswersAndStillTakesDeletesWhenFull) {
  if (getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (run the suite as root)";
  const std::string dir = MakeTempDir("sqlite-full");
  const std::string report = InChild([&] {
    int stored = 0;
    const std::string failure = FillTheDisk(dir, stored);
    return std::to_string(stored) + "\n" + failure;
  });
  const std::string failure = report.substr(report.find('\n') + 1);
  if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure.substr(6);
  EXPECT_EQ(failure, "");
  const int stored = std::stoi(report);
  EXPECT_GE(stored, 1000) << "answers a 2 MiB disk held";
  std::printf("a 2 MiB tmpfs held %d answers of %zu bytes\n", stored,
              CoderReport("answer 1000").size());
}

// A file of version 3 on a disk without room for a second copy of it: it
// opens at version 3 and works (lists, finds what it holds, deletes), and
// moves to version 5 (through 4) at the first start with room.
TEST(SqliteFaults, AnOldFileOnAFullDiskOpensAsItIsAndMovesOnOnceThereIsRoom) {
  if (getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (run the suite as root)";
  const std::string dir = MakeTempDir("sqlite-old-full");
  const std::string failure = InChild([&]() -> std::string {
    if (std::string why = SmallDisk(dir); !why.empty()) return why;
    const std::string path = dir + "/inbox.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    if (sqlite3_exec(db, kSqliteSchema3, nullptr, nullptr, nullptr) != SQLITE_OK)
      return std::string("schema 3: ") + sqlite3_errmsg(db);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO answers (file_name, form, handle, body, digest, source, "
                       "received_at) VALUES ('ART.VXA', 'coder', ?, ?, ?, 'x', 1)",
                       -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int n = 0; n < 200; ++n) {
      const inbox::NewAnswer a = Answer("old " + std::to_string(n));
      sqlite3_bind_blob(insert, 1, a.handle.data(), static_cast<int>(a.handle.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, a.body.data(), static_cast<int>(a.body.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, a.digest.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) return std::string("row: ") + sqlite3_errmsg(db);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    // Something else leaves 300 KiB.
    {
      const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
      truncate((dir + "/filler").c_str(), std::filesystem::file_size(dir + "/filler") - 300 * 1024);
    }
    const auto version = [&] {
      sqlite3* check = nullptr;
      sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(check, "SELECT version FROM schema_version", -1, &s, nullptr);
      const int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
      sqlite3_finalize(s);
      sqlite3_close(check);
      return v;
    };
    try {
      {
        const auto store = inbox::OpenStore("sqlite:" + path, 0);
        if (version() != 3)
          return "moved to version " + std::to_string(version()) + " on a full disk";
        if (store->List().size() != 200) return "not every answer listed at version 3";
        const auto again = store->AddAll({Answer("old 7")});
        if (again[0].created) return "a stored answer stored again at version 3";
        if (!store->Remove(again[0].id)) return "no delete at version 3";
      }
      unlink((dir + "/filler").c_str());
      const auto store = inbox::OpenStore("sqlite:" + path, 0);
      if (version() != 5) return "still version " + std::to_string(version()) + " with room";
      if (store->List().size() != 199) return "answers lost on the way to version 5";
      if (store->AddAll({Answer("old 8")})[0].created) return "a stored answer stored again";
      if (!store->AddAll({Answer("new")})[0].created) return "no new answer at version 5";
    } catch (const inbox::StoreError& e) {
      return e.what();
    }
    return "";
  });
  if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure.substr(6);
  EXPECT_EQ(failure, "");
}

}  // namespace
