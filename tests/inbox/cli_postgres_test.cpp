// The sysop's command line on PostgreSQL: the same list, export and import,
// and no inbox made by a command that only reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "inbox/digest.h"
#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/run_program.h"

namespace {

// Runs the command line against databases on a shared PostgreSQL cluster and checks the outcome
// from both sides: the messages and exit codes of Cli, and the tables read directly with Query.
// Each test works on databases it creates under names of its own. Answer builds rows that go
// straight into the store, past the import command, so that a test can choose their source.
inbox::NewAnswer Answer(const std::string& handle, const std::string& source) {
  const std::string body = CoderReport(handle);
  return {"ART.VXA", "coder", handle, body, inbox::Sha256Hex(body), source};
}

TEST(CliOnPostgres, ReadOnlyCommandsFindNoInboxInAnEmptyDatabaseAndMakeNone) {
  PostgresCluster& cluster = SharedCluster();
  const std::string url = cluster.NewDatabase("empty_one");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"show", "1"}, {"delete", "1"}}) {
    std::vector<std::string> words = args;
    words.push_back("--database=" + url);
    const CliRun run = Cli(words);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_EQ(run.err, "vexa-inbox: no inbox at " + url + "\n");
  }
  // Counts the tables after all three commands, so one that set up the schema before failing would
  // show here.
  EXPECT_EQ(
      cluster.Query("empty_one", "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
      "0");
  const CliRun missing = Cli({"list", "--database", cluster.Url("no_such_database")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no_such_database"), std::string::npos) << missing.err;
}

TEST(CliOnPostgres, ListPagesNewestFirstAndExportThenImportKeepsTheMetadata) {
  PostgresCluster& cluster = SharedCluster();
  const std::string url = cluster.NewDatabase("exported");
  {
    const auto store = inbox::OpenStore(url, 0);
    std::vector<inbox::NewAnswer> answers;
    for (int i = 0; i < 300; ++i) answers.push_back(Answer("p" + std::to_string(i), "192.0.2.9"));
    store->AddAll(answers);
    // One answer is read and the rest are not, so a copy that lost the read state would differ in
    // both the rows and the counts.
    ASSERT_TRUE(store->MarkRead(7));
  }
  // More than one page of the list, some of them received at the same second.
  cluster.Query("exported", "UPDATE inbox_answers SET received_at = 1000000000 + id / 2");
  const CliRun list = Cli({"list", "--database", url});
  ASSERT_EQ(list.code, 0) << list.err;
  // 300 answers and the header line.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 301);
  size_t at = list.out.find('\n') + 1;
  // Integer division gives neighbours the same time: 298 and 299 both get 1000000149. Strictly
  // falling IDs therefore show that the ID decides among equal times.
  for (int id = 300; id >= 1; --id) {
    // The ID is set to the right in the first six characters; stoi skips the blanks before it.
    ASSERT_EQ(std::stoi(list.out.substr(at, 6)), id);
    at = list.out.find('\n', at) + 1;
  }

  const std::string dir = MakeTempDir("postgres-export");
  ASSERT_EQ(Cli({"export", dir + "/out", "--database", url}).code, 0);
  const std::string copy = cluster.NewDatabase("imported");
  const CliRun back = Cli({"import", dir + "/out", "--database", copy});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  // Folds the whole table into one string in ID order, so a single comparison covers every row.
  // The bodies are compared through their digest and size.
  const std::string columns =
      "SELECT string_agg(concat_ws(',', id, received_at, read, source, digest, size), ';' ORDER BY "
      "id) FROM inbox_answers";
  EXPECT_EQ(cluster.Query("imported", columns), cluster.Query("exported", columns));
  // The totals are kept in a table of their own, so matching rows alone would not prove them
  // right.
  const std::string counts =
      "SELECT concat_ws(',', sum(body_bytes), sum(answers), sum(unread), sum(blank)) "
      "FROM inbox_counts";
  EXPECT_EQ(cluster.Query("imported", counts), cluster.Query("exported", counts));
  // Again: every one is there already.
  const CliRun again = Cli({"import", dir + "/out", "--database", copy});
  EXPECT_EQ(again.out.find("stored as"), std::string::npos);
}

}  // namespace
