// The sysop's command line: vexa-inbox passwd, list, show, export, delete and
// import over a real SQLite file, with their messages and exit codes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "inbox/blank_report.h"
#include "inbox/digest.h"
#include "inbox/password.h"
#include "inbox/report_check.h"
#include "inbox/store.h"
#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/run_program.h"

namespace {

// Rows of `sql` on the SQLite file, each as its columns' text joined by "|".
std::vector<std::string> Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Throwing suits a helper that returns a value, where a gtest ASSERT cannot be used; the test
  // then fails with the message.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  // The lambda captures nothing, as it must to serve as SQLite's C callback; the rows reach it
  // through the void pointer given to sqlite3_exec.
  auto add = [](void* into, int columns, char** values, char**) {
    // A NULL column turns into empty text, so the row (1, NULL) reads "1|" and cannot be told from
    // one holding an empty string.
    std::string row;
    for (int i = 0; i < columns; ++i)
      row += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
    static_cast<std::vector<std::string>*>(into)->push_back(row);
    // Anything but 0 would make SQLite abort the query.
    return 0;
  };
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), add, &rows, &error);
  // Copied before sqlite3_free releases the text; the throw waits until the database is closed
  // too, so a failed query leaves neither behind.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
  return rows;
}

// A coder's answer ready for AddAll, with its digest taken from the very body it carries. Going
// past the import command lets a test set the source.
inbox::NewAnswer Answer(const std::string& handle, const std::string& source) {
  const std::string body = CoderReport(handle);
  return {"ART.VXA", "coder", handle, body, inbox::Sha256Hex(body), source};
}

// Gives each test a folder named after it, with a database path in it that no file stands behind
// yet. Run adds that database to the command, CliIn leaves the option out and works from inside
// the folder, and File writes input there.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    database_ = "sqlite:" + dir_ + "/inbox.db";
  }
  CliRun Run(std::vector<std::string> args, const std::string& input = "") {
    // Added at the end, so the command stays the first word.
    args.insert(args.end(), {"--database", database_});
    return Cli(args, input);
  }
  // The command's words in the test's folder, with the default database.
  CliRun CliIn(const std::string& words) {
    std::vector<std::string> args;
    std::istringstream split(words);
    // Splits at white space and knows no quotes: "show 1" becomes two arguments.
    for (std::string word; split >> word;) args.push_back(word);
    return Cli(args, "", dir_);
  }
  // An answer file on disk.
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, bytes);
    return path;
  }
  std::string dir_, database_;
};

TEST_F(CliTest, ImportStoresEachFileOnceAndSaysWhatItDid) {
  const std::string coder = CoderReport("Hex");
  const std::string distribution = Report(kEmptyDistribution, {{2, "Sysop"}});
  // The names on a door node's disk say nothing: the report does.
  const std::string a = File("node1-ART.VXA", coder), b = File("DISTRO.VXA", distribution),
                    again = File("copy.txt", coder), bad = File("bad.VXA", coder + "x"),
                    missing = dir_ + "/missing.VXA";
  // The files are taken in the order given. The third has the bytes of the first under another
  // name and is recognised by its content. The two that fail do not hold up the others, but they
  // make the exit code 1.
  CliRun run = Run({"import", a, b, again, bad, missing});
  EXPECT_EQ(run.code, 1) << run.err;
  // The bad file is the good report with one "x" after its end, which makes a 39th line where the
  // form has 38.
  EXPECT_EQ(run.out, a + ": stored as answer 1\n" + b + ": stored as answer 2\n" + again +
                         ": already in the inbox as answer 1\n" + bad +
                         ": refused: not an answer file as appform writes it: line 39: more than "
                         "the form's 38 lines\n" +
                         missing + ": cannot read: No such file or directory\n");
  // Again: nothing new, and all went well.
  run = Run({"import", a, b});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, a + ": already in the inbox as answer 1\n" + b +
                         ": already in the inbox as answer 2\n");
  EXPECT_EQ(Run({"import", File("big.VXA", std::string(16 * 1024 + 1, 'x'))}).code, 1);
}

TEST_F(CliTest, ExportWritesEachAnswerByteForByteAndImportTakesThemBack) {
  // The second handle holds bytes that are not valid UTF-8, so an export that converted text on
  // the way out would not give the same file back.
  const std::vector<std::string> bodies = {CoderReport("one"), CoderReport("\xE1\xAD"),
                                           Report(kEmptyDistribution, {{2, "three"}})};
  std::vector<std::string> args = {"import"};
  // The files are called 0, 1 and 2. The exported names owe nothing to that: they are made of the
  // answer's ID and its form's file name, so "2" comes back as 3-DISTRO.VXA.
  for (size_t i = 0; i < bodies.size(); ++i) args.push_back(File(std::to_string(i), bodies[i]));
  ASSERT_EQ(Run(args).code, 0);
  // Neither folder exists yet; the export has to make both.
  const CliRun run = Run({"export", dir_ + "/out/deeper"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "3 answers written to " + dir_ + "/out/deeper\n");
  EXPECT_EQ(ReadFile(dir_ + "/out/deeper/1-ART.VXA"), bodies[0]);
  EXPECT_EQ(ReadFile(dir_ + "/out/deeper/2-ART.VXA"), bodies[1]);
  EXPECT_EQ(ReadFile(dir_ + "/out/deeper/3-DISTRO.VXA"), bodies[2]);
  // Counts what is in the folder, so that a stray or temporary file left beside the four expected
  // ones would be noticed.
  int files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir_ + "/out/deeper"))
    ++files;
  EXPECT_EQ(files, 4);  // and manifest.tsv
  EXPECT_TRUE(FileExists(dir_ + "/out/deeper/manifest.tsv"));
  // Into another inbox, and the first one's exports are already in this one.
  const CliRun back = Cli(
      {"import", dir_ + "/out/deeper/3-DISTRO.VXA", "--database", "sqlite:" + dir_ + "/other.db"});
  // With its manifest line: imported as it was, from the command line.
  EXPECT_EQ(back.out.rfind(dir_ + "/out/deeper/3-DISTRO.VXA: stored as answer 1, received ", 0), 0u)
      << back.out;
  // The source "import" was recorded when this inbox took in the bare file; the manifest carried
  // it along, with the unread state.
  EXPECT_NE(back.out.find(" from import, new\n"), std::string::npos) << back.out;
  EXPECT_EQ(Run({"import", dir_ + "/out/deeper/2-ART.VXA"}).out,
            dir_ + "/out/deeper/2-ART.VXA: already in the inbox as answer 2\n");
}

TEST_F(CliTest, ListHasAHeaderItsColumnsAndMarksEmptyReports) {
  // The report's single bytes come out as UTF-8 further down: 0x81 as C3 BC (ü) and 0xAD as C2 A1
  // (¡).
  ASSERT_EQ(Run({"import", File("a", CoderReport("K\x81hn \xAD"))}).code, 0);
  ASSERT_EQ(Run({"import", File("b", Report(kEmptyDistribution, {{2, "Board"}}))}).code, 0);
  // The wrong-form quirk's report: every answer blank. And one with no handle.
  ASSERT_EQ(Run({"import", File("c", Lines(kEmptyArtist))}).code, 0);
  // Something is answered here, just not the handle, so the list must say "(no handle)" and keep
  // "(empty report)" for the one with no answers at all.
  ASSERT_EQ(Run({"import", File("d", Report(kEmptyCoder, {{3, "Name only"}}))}).code, 0);
  {
    // The block ends the store's life before the next command opens the same file.
    const auto store = inbox::OpenStore(database_, 0);
    ASSERT_TRUE(store->MarkRead(2));
  }
  const CliRun list = Run({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  std::istringstream lines(list.out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u) << list.out;
  EXPECT_EQ(
      rows[0],
      "    ID  RECEIVED (UTC)       FORM          FILE        BYTES  READ  NOTICE         HANDLE");
  // Newest first; each column where the header puts it.
  const std::regex row(
      R"( +(\d+)  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (\S+) +(\S+) +(\d+)  (read|new ) +- +(.*))");
  // The ID, form, read state and handle of each row. They run from 4 down to 1, the reverse of the
  // order of import.
  const char* expected[][4] = {{"4", "coder", "new", "(no handle)"},
                               {"3", "artist", "new", "(empty report)"},
                               {"2", "distribution", "read", "Board"},
                               {"1", "coder", "new", "K\xC3\xBChn \xC2\xA1"}};
  // rows[0] is the header, so the answers start at i + 1.
  for (size_t i = 0; i < 4; ++i) {
    std::smatch m;
    // The groups are ID, time, form, file, bytes, read state and handle, from 1 to 7. The lone
    // dash before the handle is the NOTICE column and is matched without a group.
    ASSERT_TRUE(std::regex_match(rows[i + 1], m, row)) << rows[i + 1];
    EXPECT_EQ(m[1], expected[i][0]);
    EXPECT_EQ(m[3], expected[i][1]);
    // The state is padded to four characters. "new " is cut at its blank; "read" has none, so find
    // gives npos and substr keeps the whole word.
    EXPECT_EQ(m[6].str().substr(0, m[6].str().find(' ')), expected[i][2]);
    EXPECT_EQ(m[7], expected[i][3]);
    // The header's columns line up with the row's.
    EXPECT_EQ(rows[i + 1].find(m[3].str()), rows[0].find("FORM"));
    // These are byte offsets, which equal columns here because what stands before the handle is
    // plain ASCII. rfind takes the last match, as the handle ends the row.
    EXPECT_EQ(rows[i + 1].rfind(m[7].str()), rows[0].find("HANDLE"));
  }
  // With the newest first, rows[3] is answer 2, the distribution report, and rows[2] is answer 3,
  // whose byte count is that of the whole blank artist report.
  EXPECT_NE(rows[3].find("DISTRO.VXA"), std::string::npos);
  EXPECT_NE(rows[2].find(std::to_string(Lines(kEmptyArtist).size())), std::string::npos);

  const CliRun show = Run({"show", "1"});
  EXPECT_EQ(show.code, 0);
  // The title's inverted exclamation mark, the separator's lines, LF line ends.
  EXPECT_EQ(show.out.rfind(" \xC2\xA1VeXA! Coder Application\nHandle    K\xC3\xBChn \xC2\xA1\n", 0),
            0u)
      << show.out;
  // E2 94 80 is UTF-8 for the horizontal line ─ from the box drawing characters.
  EXPECT_NE(show.out.find("\n \xE2\x94\x80\xE2\x94\x80"), std::string::npos);
  EXPECT_EQ(show.out.find('\r'), std::string::npos);
}

TEST_F(CliTest, DeleteRemovesOneAnswerAndItsIdIsNotGivenAgain) {
  ASSERT_EQ(Run({"import", File("a", CoderReport("a")), File("b", CoderReport("b"))}).code, 0);
  CliRun run = Run({"delete", "1"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Answer 1 deleted.\n");
  // The same command again finds no row, which is a failure with its own message and not a silent
  // success.
  run = Run({"delete", "1"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vexa-inbox: no answer 1\n");
  EXPECT_EQ(Run({"show", "1"}).code, 1);
  // The neighbour is untouched.
  EXPECT_EQ(Run({"show", "2"}).code, 0);
  // The same bytes again are a new answer, under a new id.
  EXPECT_EQ(Run({"import", File("c", CoderReport("a"))}).out, dir_ + "/c: stored as answer 3\n");
}

TEST_F(CliTest, PasswdStoresAnArgon2idHashOfTheLineGiven) {
  // Standard input is no terminal here, so the password is one line from it, without prompts. No
  // input at all and an empty line are both refused.
  CliRun run = Run({"passwd"}, "");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vexa-inbox: no password given (one line on standard input)\n");
  EXPECT_EQ(Run({"passwd"}, "\n").code, 1);
  // Seven characters (one of them two bytes in UTF-8) are too few.
  run = Run({"passwd"}, "sev\xC3\xA9n!\n");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vexa-inbox: a password needs at least 8 characters; nothing changed\n");
  EXPECT_FALSE(FileExists(dir_ + "/inbox.db"));  // a refusal makes no database
  // One line is taken and its end is dropped, CR and LF alike. The three checks below pin this
  // down: the password is neither "correct horse" with a CR nor the second line.
  run = Run({"passwd"}, "correct horse\r\nsecond line\n");
  EXPECT_EQ(run.code, 0) << run.err;
  std::string hash;
  {
    // Closes the store before the next passwd writes to the same database.
    const auto store = inbox::OpenStore(database_, 0);
    hash = store->PasswordHash();
  }
  // rfind with position 0 finds a match at the very start or not at all, so comparing with 0 is a
  // prefix test. The start of the text names the Argon2id scheme.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_TRUE(inbox::VerifyPassword(hash, "correct horse"));
  EXPECT_FALSE(inbox::VerifyPassword(hash, "correct horse\r"));
  EXPECT_FALSE(inbox::VerifyPassword(hash, "second line"));
  // A new password replaces the old one.
  ASSERT_EQ(Run({"passwd"}, "other password\n").code, 0);
  const auto store = inbox::OpenStore(database_, 0);
  EXPECT_TRUE(inbox::VerifyPassword(store->PasswordHash(), "other password"));
  // The hash is overwritten and not added to: after the change the old password no longer
  // verifies.
  EXPECT_FALSE(inbox::VerifyPassword(store->PasswordHash(), "correct horse"));
}

TEST_F(CliTest, BadUsageIsExitTwoNamingTheMistakeAndFailuresAreExitOne) {
  const std::string missing = "sqlite:" + dir_ + "/none.db";
  // Code 2 means the words of the command are wrong, code 1 that a well-formed command could not
  // do its work. The table calls Cli and not Run, since a --database added by Run would clash with
  // the cases that give their own.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;  // of standard error
  } cases[] = {
      {{}, 2, "vexa-inbox: which command? serve, passwd, list, show, export, delete or import"},
      {{"frobnicate"}, 2, "vexa-inbox: unknown command frobnicate"},
      {{"list", "--colour", "red"}, 2, "vexa-inbox: unknown option --colour for list"},
      {{"list", "--colour=red"}, 2, "vexa-inbox: unknown option --colour for list"},
      {{"list", "--database"}, 2, "vexa-inbox: --database needs a value"},
      {{"list", "--database=a", "--database=b"}, 2, "vexa-inbox: --database given twice"},
      {{"serve", "--behind-proxy=yes"}, 2, "vexa-inbox: --behind-proxy takes no value"},
      {{"show"}, 2, "vexa-inbox: give one answer's ID"},
      {{"show", "x"}, 2, "vexa-inbox: ID takes a number, not \"x\""},
      {{"show", "1", "2"}, 2, "vexa-inbox: give one answer's ID"},
      {{"delete", "-1"}, 2, "vexa-inbox: ID takes a number, not \"-1\""},
      {{"export"}, 2, "vexa-inbox: export takes one folder"},
      {{"import"}, 2, "vexa-inbox: import takes answer files or folders"},
      {{"serve", "--listen", "8080"}, 2, "vexa-inbox: --listen takes HOST:PORT, not \"8080\""},
      {{"serve", "--listen=8080"}, 2, "vexa-inbox: --listen takes HOST:PORT, not \"8080\""},
      {{"serve", "--listen", "127.0.0.1:70000"}, 2, "vexa-inbox: --listen: no port 70000"},
      {{"serve", "--max-per-hour=many"},
       2,
       "vexa-inbox: --max-per-hour takes a number, not \"many\""},
      {{"serve", "--session-seconds", "0"}, 2, "vexa-inbox: --session-seconds takes 1 or more"},
      {{"list", "--database", "mysql://x"},
       1,
       "vexa-inbox: unknown database mysql://x (sqlite:PATH or postgresql://...)"},
      // Read-only commands name the URL as given and create nothing.
      {{"list", "--database", missing}, 1, "vexa-inbox: no inbox at " + missing},
      {{"show", "7", "--database=" + missing}, 1, "vexa-inbox: no inbox at " + missing},
      {{"export", dir_ + "/out", "--database", missing}, 1, "vexa-inbox: no inbox at " + missing},
      {{"delete", "7", "--database", missing}, 1, "vexa-inbox: no inbox at " + missing},
      {{"list", "--database", "sqlite:/dev/null/x"}, 1, "vexa-inbox: cannot open /dev/null/x"},
      {{"serve", "--listen", "127.0.0.1:0", "--database", "sqlite:/nonexistent/dir/x.db"},
       1,
       "vexa-inbox: cannot open /nonexistent/dir/x.db"},
      {{"serve", "--listen", "203.0.113.1:8080"},
       1,
       "vexa-inbox: cannot listen on 203.0.113.1:8080"},
  };
  for (const Case& c : cases) {
    // The arguments joined into one line, so that a failure names the case it belongs to.
    std::string words;
    for (const std::string& arg : c.args) words += arg + " ";
    SCOPED_TRACE(words);
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.code, c.code);
    // A prefix test, which leaves room for detail after the expected text in the failures of code
    // 1. For code 2 the whole of standard error is compared below.
    EXPECT_EQ(run.err.rfind(c.first_line, 0), 0u) << run.err;
    // Errors go to standard error alone, so a script reading the output gets nothing it could take
    // for a result.
    EXPECT_EQ(run.out, "");
    if (c.code == 2) {
      // Short: the mistake and where the usage is, not the usage itself.
      EXPECT_EQ(run.err, c.first_line + "\nSee vexa-inbox --help, or man vexa-inbox.\n");
    }
  }
  // Looked at after all the cases: none of the commands made the missing database, and export did
  // not make its folder before finding out that there is no inbox.
  EXPECT_FALSE(FileExists(dir_ + "/none.db"));
  EXPECT_FALSE(FileExists(dir_ + "/out"));
}

TEST_F(CliTest, OptionsTakeTheirValueAfterAnEqualsSignToo) {
  // Calls Cli because Run passes the option and its value as two words, and the joined form is
  // what is tested here.
  ASSERT_EQ(Cli({"import", File("a", CoderReport("eq")), "--database=" + database_}).code, 0);
  const CliRun list = Cli({"list", "--database=" + database_});
  EXPECT_EQ(list.code, 0) << list.err;
  // The handle is the last column, so it stands between the two blanks of the column gap and the
  // line's end.
  EXPECT_NE(list.out.find("  eq\n"), std::string::npos) << list.out;
  // Only the first "=" ends the name: the rest is the value's.
  const std::string odd = "sqlite:" + dir_ + "/a=b.db";
  ASSERT_EQ(Cli({"import", File("b", CoderReport("odd")), "--database=" + odd}).code, 0);
  EXPECT_TRUE(FileExists(dir_ + "/a=b.db"));
}

TEST_F(CliTest, ReadOnlyCommandsInAFolderWithoutAnInboxLeaveNoFile) {
  // The default database, sqlite:inbox.db, in the current folder.
  for (const char* command : {"list", "show 1", "export out", "delete 1"}) {
    SCOPED_TRACE(command);
    // CliIn gives no --database and runs in the test's folder, which is where the default relative
    // path leads.
    const CliRun run = CliIn(command);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "vexa-inbox: no inbox at sqlite:inbox.db\n");
    EXPECT_EQ(run.out, "");
  }
  // An empty folder rules out more than inbox.db: also the "out" folder of the export and whatever
  // SQLite might put beside a database.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // An empty file is no inbox either, and stays as it was.
  WriteFile(dir_ + "/inbox.db", "");
  // SQLite takes a file of 0 bytes for a valid, empty database, so merely opening it gives no
  // error. The size checked next shows that no schema was written into it.
  EXPECT_EQ(CliIn("list").err, "vexa-inbox: no inbox at sqlite:inbox.db\n");
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/inbox.db"), 0u);
  // Nor is another program's database: nothing is added to it.
  WriteFile(dir_ + "/other.db", "");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/other.db").c_str(), &db), SQLITE_OK);
    // Makes it a real SQLite file with a table in it, but none of the inbox's.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE mine (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const CliRun other = Cli({"list", "--database", "sqlite:" + dir_ + "/other.db"});
  EXPECT_EQ(other.err, "vexa-inbox: no inbox at sqlite:" + dir_ + "/other.db\n");
}

TEST_F(CliTest, ExportThenImportKeepsEachAnswersReceivedTimeSenderAndReadState) {
  {
    const auto store = inbox::OpenStore(database_, 0);
    // Three kinds of sender: an IPv4 address, an IPv6 address, whose colons must survive the
    // manifest, and none at all.
    store->AddAll({Answer("one", "192.0.2.7"), Answer("two", "2001:db8::2"), Answer("three", "")});
    ASSERT_TRUE(store->MarkRead(2));
  }
  // Fixed times, an hour apart, make the texts below predictable. 1000000000 is 2001-09-09
  // 01:46:40 UTC, so answer 1 gets 02:46:40 and answer 2 gets 03:46:40.
  Sql(dir_ + "/inbox.db", "UPDATE answers SET received_at = 1000000000 + id * 3600");
  const std::string out = dir_ + "/out";
  ASSERT_EQ(Run({"export", out}).code, 0);
  const std::string digest_one = inbox::Sha256Hex(CoderReport("one"));
  const std::string manifest = ReadFile(out + "/manifest.tsv");
  // Takes the manifest's first two lines: the search for the line end starts at "sha256", which
  // stands in the column line, the second one.
  EXPECT_EQ(manifest.substr(0, manifest.find('\n', manifest.find("sha256"))),
            "# vexa-inbox export: each answer file beside this one, for vexa-inbox import\n"
            "file\treceived\tread\tsender\tsha256");
  EXPECT_NE(
      manifest.find("\n1-ART.VXA\t2001-09-09T02:46:40Z\tnew\t192.0.2.7\t" + digest_one + "\n"),
      std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\n2-ART.VXA\t2001-09-09T03:46:40Z\tread\t2001:db8::2\t"),
            std::string::npos);
  // An empty sender is written as "-". The comparison of the two databases further down shows that
  // it is read back as empty and not as a dash.
  EXPECT_NE(manifest.find("\n3-ART.VXA\t2001-09-09T04:46:40Z\tnew\t-\t"), std::string::npos);

  // Back into a new inbox: the folder, its files in the manifest's order.
  const std::string other = "sqlite:" + dir_ + "/other.db";
  const CliRun back = Cli({"import", out, "--database", other});
  EXPECT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(back.out,
            out + "/1-ART.VXA: stored as answer 1, received 2001-09-09T02:46:40Z from " +
                "192.0.2.7, new\n" + out +
                "/2-ART.VXA: stored as answer 2, received 2001-09-09T03:46:40Z from " +
                "2001:db8::2, read\n" + out +
                "/3-ART.VXA: stored as answer 3, received 2001-09-09T04:46:40Z from -, new\n");
  // hex turns the body into plain text, so its bytes can be compared inside a row whatever they
  // are. The IDs match as well, because the new inbox was empty and the files were taken in the
  // manifest's order.
  const std::string columns =
      "SELECT id, received_at, source, read, hex(body), digest FROM answers";
  EXPECT_EQ(Sql(dir_ + "/other.db", columns), Sql(dir_ + "/inbox.db", columns));

  // One file named alone finds its folder's manifest too; a file changed since
  // the export is only a bare file; a bad manifest line is said and skipped.
  WriteFile(out + "/2-ART.VXA", CoderReport("two, changed"));
  std::ofstream(out + "/manifest.tsv", std::ios::app) << "4-ART.VXA\tyesterday\tnew\t-\t-\n";
  const std::string third = "sqlite:" + dir_ + "/third.db";
  const CliRun again = Cli({"import", out + "/2-ART.VXA", out + "/3-ART.VXA", "--database", third});
  // Both files are stored, yet the unreadable manifest line makes the exit code 1.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out,
            out + "/manifest.tsv: line 6: not a time such as 2027-01-03T17:09:52Z: " +
                "not taken\n" + out + "/2-ART.VXA: stored as answer 1\n" + out +
                "/3-ART.VXA: stored as answer 2, received 2001-09-09T04:46:40Z from -, new\n");
  // Answer 1 is the changed file: its source is "import" and it is unread, though the manifest
  // says "read". Its time is that of this import, well past the 1000007200 that the manifest would
  // have given it.
  EXPECT_EQ(Sql(dir_ + "/third.db",
                "SELECT source, read, received_at > 1700000000 FROM answers "
                "WHERE id = 1"),
            std::vector<std::string>{"import|0|1"});

  // A folder of bare answer files, no manifest: each by its number, as new.
  std::filesystem::remove(out + "/manifest.tsv");
  // With 1, 2 and 10 the order by number differs from the order by name, in which 10-ART.VXA would
  // come before 2-ART.VXA.
  std::filesystem::rename(out + "/3-ART.VXA", out + "/10-ART.VXA");
  const CliRun bare = Cli({"import", out, "--database", "sqlite:" + dir_ + "/fourth.db"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, out + "/1-ART.VXA: stored as answer 1\n" + out +
                          "/2-ART.VXA: stored as answer 2\n" + out +
                          "/10-ART.VXA: stored as answer 3\n");
}

TEST_F(CliTest, ExportSkipsTheRowsOfADamagedFileAndSaysHowMany) {
  std::vector<std::string> args = {"import"};
  // Enough reports to spread the table over several pages, so that one page can be ruined while
  // others stay whole.
  for (int i = 0; i < 60; ++i)
    args.push_back(File("a" + std::to_string(i), CoderReport("h" + std::to_string(i))));
  ASSERT_EQ(Run(args).code, 0);
  const std::string path = dir_ + "/inbox.db";
  // A leaf of the answers' table in the middle of the file, and its rows.
  const std::vector<std::string> leaves =
      Sql(path,
          "SELECT pageno, ncell FROM dbstat WHERE name = 'answers' AND pagetype = 'leaf' "
          "ORDER BY pageno");
  // With three leaves or more the middle one is neither the first nor the last, so there are
  // answers on both sides of the damage.
  ASSERT_GE(leaves.size(), 3u);
  // Each entry reads "page|cells". A cell on a leaf of a table is one row, so the second number is
  // how many answers are about to be lost.
  const std::string leaf = leaves[leaves.size() / 2];
  const long page = std::stol(leaf.substr(0, leaf.find('|')));
  const int lost = std::stoi(leaf.substr(leaf.find('|') + 1));
  const long page_size = std::stol(Sql(path, "PRAGMA page_size")[0]);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1: with a page size of 4096, page 5 would start at byte 16384.
    file.seekp((page - 1) * page_size);
    // A page of zeros has no valid page header, so its rows cannot be read, while the pages above
    // it still lead to the other leaves.
    const std::string zeros(static_cast<size_t>(page_size), '\0');
    file.write(zeros.data(), page_size);
  }
  const CliRun run = Run({"export", dir_ + "/out"});
  EXPECT_EQ(run.code, 1);
  // The export goes on past the damage: the count written and the count skipped add up to 60, and
  // the loss still makes the exit code 1.
  EXPECT_EQ(run.out, std::to_string(60 - lost) + " answers written to " + dir_ + "/out\n");
  EXPECT_EQ(run.err, "vexa-inbox: " + std::to_string(lost) +
                         " answers could not be read from the database and were skipped\n");
  int files = 0;
  // Goes by ID and not by file, so that the content can be checked too: IDs start at 1 and handles
  // at h0, so answer 7 has to be the report of h6.
  for (int id = 1; id <= 60; ++id) {
    const std::string file = dir_ + "/out/" + std::to_string(id) + "-ART.VXA";
    // A missing file is taken for a lost answer here; the count after the loop shows whether there
    // were exactly as many as the damaged page held.
    if (!FileExists(file)) continue;
    ++files;
    EXPECT_EQ(ReadFile(file), CoderReport("h" + std::to_string(id - 1)));
  }
  EXPECT_EQ(files, 60 - lost);
}

// The peak resident size of `vexa-inbox list` on `database`, in KiB, as
// GNU time measures it (a child of this large test process would count the
// pages it shares with it before exec).
long ListPeakKib(const std::string& dir, const std::string& database) {
  const std::string peak = dir + "/peak";
  // The figure goes to a file of its own, apart from the program's output and errors. The paths
  // stand in single quotes for the shell, so they may hold blanks but no single quote.
  const std::string line = "/usr/bin/time -f %M -o '" + peak + "' '" + DistDir() +
                           "/vexa-inbox' list --database '" + database + "' >/dev/null";
  // time passes on the program's exit status, so a failed list gives -1 here, which no real peak
  // can be.
  if (std::system(line.c_str()) != 0) return -1;
  return std::stol(ReadFile(peak));
}

TEST_F(CliTest, ListStreamsAHundredThousandAnswersInBoundedMemory) {
  // Freed memory held back by the address sanitizer would look like growth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Added after whatever options are set already. It changes the environment of this test process,
  // which the programs it starts inherit.
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
  // Adds the answers from `from` up to but not including `to`, so the two calls join without
  // overlap: 0 to 999, then 1000 to 99999.
  auto fill = [&](int from, int to) {
    const auto store = inbox::OpenStore(database_, 0);
    std::vector<inbox::NewAnswer> group;
    for (int i = from; i < to; ++i) {
      group.push_back(Answer("h" + std::to_string(i), "192.0.2.1"));
      // A group goes in at 1,000 answers, which keeps this process small as well; the second
      // condition stores what is left at the end of the range.
      if (group.size() == 1000 || i + 1 == to) {
        store->AddAll(group);
        group.clear();
      }
    }
  };
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  fill(0, 1000);
  CliRun run = Run({"list"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(lines(run.out), 1001);
  // Measured before the second fill, on the same database, as the base for the comparison.
  const long small = ListPeakKib(dir_, database_);
  ASSERT_GT(small, 0);
  fill(1000, 100000);
  run = Run({"list"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(lines(run.out), 100001);
  // Looks just behind the header line. 100000 has six digits and fills the ID column, so the row
  // starts without blanks, and two blanks part it from the next column.
  EXPECT_EQ(run.out.compare(run.out.find('\n') + 1, 8, "100000  "), 0) << "newest first";
  const long large = ListPeakKib(dir_, database_);
  // Holding 100,000 summaries would take more than 12 MiB.
  EXPECT_LT(large - small, 6 * 1024)
      << "list at 1,000 answers: " << small << " KiB, at 100,000: " << large << " KiB";
  if (asan)
    setenv("ASAN_OPTIONS", asan, 1);
  else
    unsetenv("ASAN_OPTIONS");
}

TEST(EmptyReport, IsEachFormsBlankLayoutAndNothingElse) {
  // The layouts are held by pointer, so the loop works on the shared originals and copies none of
  // them.
  const std::pair<const char*, const std::vector<std::string>*> forms[] = {
      {"artist", &kEmptyArtist}, {"coder", &kEmptyCoder}, {"distribution", &kEmptyDistribution}};
  for (const auto& [form, layout] : forms) {
    SCOPED_TRACE(form);
    const std::string blank = Lines(*layout);
    // The artist's and the coder's reports share one file name; the distribution's has its own,
    // and CheckReport is given the name along with the bytes.
    const std::string file = std::string(form) == "distribution" ? "DISTRO.VXA" : "ART.VXA";
    // Comes first, so that the blank check is known to be about a well-formed report.
    ASSERT_TRUE(inbox::CheckReport(file, blank).ok);  // a report the inbox takes
    EXPECT_TRUE(inbox::IsBlankReport(blank));
    // One answer of one letter makes it a report like any other.
    const std::string answered = Report(*layout, {{2, "x"}});
    ASSERT_TRUE(inbox::CheckReport(file, answered).ok) << answered;
    EXPECT_FALSE(inbox::IsBlankReport(answered));
  }
}

TEST_F(CliTest, HelpAndVersion) {
  // Help is given before a command, after one, and in its short form. After serve it has to end
  // the program instead of starting the server, or the run would not return with code 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"serve", "--help"}, {"-h"}}) {
    const CliRun run = Cli(args);
    EXPECT_EQ(run.code, 0);
    // The usage goes to standard output with code 0 because it was asked for, unlike the short
    // hint on standard error after a mistake.
    EXPECT_EQ(run.out.rfind("Usage: vexa-inbox COMMAND [OPTIONS]\n", 0), 0u);
    // The two blanks put before each name match it as an entry of the command list, not as a word
    // somewhere in a sentence.
    for (const char* command :
         {"serve", "passwd", "list", "show ID", "export DIR", "delete ID", "import FILE|DIR..."})
      EXPECT_NE(run.out.find(std::string("  ") + command), std::string::npos) << command;
  }
  const CliRun run = Cli({"--version"});
  EXPECT_EQ(run.code, 0);
  // VEXA_VERSION is a string literal set by the build and joined to its neighbours by the
  // compiler, so the test needs no edit when the version changes.
  EXPECT_EQ(run.out, "vexa-inbox " VEXA_VERSION "\n");
}

}  // namespace
