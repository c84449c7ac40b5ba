// The sysop's command line: vexa-inbox passwd, list, show, export, delete and
// import over a real SQLite file, with their messages and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inbox/password.h"
#include "inbox/store.h"
#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/run_program.h"

namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    database_ = "sqlite:" + dir_ + "/inbox.db";
  }
  CliRun Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--database", database_});
    return Cli(args, input);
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
  CliRun run = Run({"import", a, b, again, bad, missing});
  EXPECT_EQ(run.code, 1) << run.err;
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
  const std::vector<std::string> bodies = {CoderReport("one"), CoderReport("\xE1\xAD"),
                                           Report(kEmptyDistribution, {{2, "three"}})};
  std::vector<std::string> args = {"import"};
  for (size_t i = 0; i < bodies.size(); ++i) args.push_back(File(std::to_string(i), bodies[i]));
  ASSERT_EQ(Run(args).code, 0);
  const CliRun run = Run({"export", dir_ + "/out/deeper"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "3 answers written to " + dir_ + "/out/deeper\n");
  EXPECT_EQ(ReadFile(dir_ + "/out/deeper/1-ART.VXA"), bodies[0]);
  EXPECT_EQ(ReadFile(dir_ + "/out/deeper/2-ART.VXA"), bodies[1]);
  EXPECT_EQ(ReadFile(dir_ + "/out/deeper/3-DISTRO.VXA"), bodies[2]);
  int files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir_ + "/out/deeper"))
    ++files;
  EXPECT_EQ(files, 3);
  // Into another inbox, and the first one's exports are already in this one.
  const CliRun back = Cli(
      {"import", dir_ + "/out/deeper/3-DISTRO.VXA", "--database", "sqlite:" + dir_ + "/other.db"});
  EXPECT_EQ(back.out, dir_ + "/out/deeper/3-DISTRO.VXA: stored as answer 1\n");
  EXPECT_EQ(Run({"import", dir_ + "/out/deeper/2-ART.VXA"}).out,
            dir_ + "/out/deeper/2-ART.VXA: already in the inbox as answer 2\n");
}

TEST_F(CliTest, ListAndShowRenderCodePage437AsUtf8) {
  ASSERT_EQ(Run({"import", File("a", CoderReport("K\x81hn \xAD"))}).code, 0);
  ASSERT_EQ(Run({"import", File("b", Report(kEmptyDistribution, {{2, "Board"}}))}).code, 0);
  const CliRun list = Run({"list"});
  EXPECT_EQ(list.code, 0);
  const size_t newest = list.out.find("distribution DISTRO.VXA");
  const size_t oldest = list.out.find("coder        ART.VXA");
  ASSERT_NE(newest, std::string::npos) << list.out;
  ASSERT_NE(oldest, std::string::npos) << list.out;
  EXPECT_LT(newest, oldest);  // newest first
  EXPECT_NE(list.out.find("K\xC3\xBChn \xC2\xA1\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.rfind("     2  ", 0), 0u) << list.out;

  const CliRun show = Run({"show", "1"});
  EXPECT_EQ(show.code, 0);
  // The title's inverted exclamation mark, the separator's lines, LF line ends.
  EXPECT_EQ(show.out.rfind(" \xC2\xA1VeXA! Coder Application\nHandle    K\xC3\xBChn \xC2\xA1\n", 0),
            0u)
      << show.out;
  EXPECT_NE(show.out.find("\n \xE2\x94\x80\xE2\x94\x80"), std::string::npos);
  EXPECT_EQ(show.out.find('\r'), std::string::npos);
}

TEST_F(CliTest, DeleteRemovesOneAnswerAndItsIdIsNotGivenAgain) {
  ASSERT_EQ(Run({"import", File("a", CoderReport("a")), File("b", CoderReport("b"))}).code, 0);
  CliRun run = Run({"delete", "1"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Answer 1 deleted.\n");
  run = Run({"delete", "1"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vexa-inbox: no answer 1\n");
  EXPECT_EQ(Run({"show", "1"}).code, 1);
  EXPECT_EQ(Run({"show", "2"}).code, 0);
  // The same bytes again are a new answer, under a new id.
  EXPECT_EQ(Run({"import", File("c", CoderReport("a"))}).out, dir_ + "/c: stored as answer 3\n");
}

TEST_F(CliTest, PasswdStoresAnArgon2idHashOfTheLineGiven) {
  CliRun run = Run({"passwd"}, "");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vexa-inbox: no password given (one line on standard input)\n");
  EXPECT_EQ(Run({"passwd"}, "\n").code, 1);
  run = Run({"passwd"}, "correct horse\r\nsecond line\n");
  EXPECT_EQ(run.code, 0) << run.err;
  std::string hash;
  {
    const auto store = inbox::OpenStore(database_, 0);
    hash = store->PasswordHash();
  }
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_TRUE(inbox::VerifyPassword(hash, "correct horse"));
  EXPECT_FALSE(inbox::VerifyPassword(hash, "correct horse\r"));
  EXPECT_FALSE(inbox::VerifyPassword(hash, "second line"));
  // A new password replaces the old one.
  ASSERT_EQ(Run({"passwd"}, "other\n").code, 0);
  const auto store = inbox::OpenStore(database_, 0);
  EXPECT_TRUE(inbox::VerifyPassword(store->PasswordHash(), "other"));
  EXPECT_FALSE(inbox::VerifyPassword(store->PasswordHash(), "correct horse"));
}

TEST_F(CliTest, BadUsageIsExitTwoWithTheUsageAndFailuresAreExitOne) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* first_line;  // of standard error
  } cases[] = {
      {{}, 2, "Usage: vexa-inbox COMMAND [OPTIONS]"},
      {{"frobnicate"}, 2, "vexa-inbox: unknown command frobnicate"},
      {{"list", "--colour", "red"}, 2, "vexa-inbox: unknown option --colour for list"},
      {{"list", "--database"}, 2, "vexa-inbox: --database needs a value"},
      {{"show"}, 2, "vexa-inbox: give one answer's ID"},
      {{"show", "x"}, 2, "vexa-inbox: ID takes a number, not \"x\""},
      {{"show", "1", "2"}, 2, "vexa-inbox: give one answer's ID"},
      {{"delete", "-1"}, 2, "vexa-inbox: ID takes a number, not \"-1\""},
      {{"export"}, 2, "vexa-inbox: export takes one folder"},
      {{"import"}, 2, "vexa-inbox: import takes answer files"},
      {{"serve", "--listen", "8080"}, 2, "vexa-inbox: --listen takes HOST:PORT, not \"8080\""},
      {{"serve", "--listen", "127.0.0.1:70000"}, 2, "vexa-inbox: --listen: no port 70000"},
      {{"serve", "--max-per-hour", "many"},
       2,
       "vexa-inbox: --max-per-hour takes a number, not \"many\""},
      {{"list", "--database", "mysql://x"},
       1,
       "vexa-inbox: unknown database mysql://x (sqlite:PATH or postgresql://...)"},
      {{"list", "--database", "sqlite:/nonexistent/dir/x.db"},
       1,
       "vexa-inbox: cannot open /nonexistent/dir/x.db: unable to open database file"},
      {{"show", "7", "--database", "sqlite:/dev/null/x"}, 1, "vexa-inbox: cannot open"},
      {{"serve", "--listen", "127.0.0.1:0", "--database", "sqlite:/nonexistent/dir/x.db"},
       1,
       "vexa-inbox: cannot open /nonexistent/dir/x.db"},
      {{"serve", "--listen", "203.0.113.1:8080"},
       1,
       "vexa-inbox: cannot listen on 203.0.113.1:8080"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& arg : c.args) words += arg + " ";
    SCOPED_TRACE(words);
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err.rfind(c.first_line, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.code == 2) {
      EXPECT_NE(run.err.find("Usage: vexa-inbox"), std::string::npos);
    }
  }
}

TEST_F(CliTest, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"serve", "--help"}, {"-h"}}) {
    const CliRun run = Cli(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.rfind("Usage: vexa-inbox COMMAND [OPTIONS]\n", 0), 0u);
    for (const char* command :
         {"serve", "passwd", "list", "show ID", "export DIR", "delete ID", "import FILE..."})
      EXPECT_NE(run.out.find(std::string("  ") + command), std::string::npos) << command;
  }
  const CliRun run = Cli({"--version"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "vexa-inbox " VEXA_VERSION "\n");
}

}  // namespace
