// The intro from start to exit, through the headless front end.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/display/state_dump.h"
#include "tests/support/run_program.h"

namespace {

// "p" answers the music menu with No sound.
constexpr const char* kMenu = "p ";

class IntroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir_);
    }
  }

  ProgramRun Run(const std::string& keys, StateDump& at_exit,
                 std::map<std::string, std::string> env = {}) {
    env["VPC_DUMP_AT_EXIT"] = dir_ + "/exit.dump";
    ProgramRun run = RunProgram("intro", dir_, std::string(kMenu) + keys, env);
    EXPECT_TRUE(ReadStateDump((dir_ + "/exit.dump").c_str(), at_exit)) << run.err;
    return run;
  }

  std::string dir_;
};

TEST_F(IntroTest, EndsWithCodeZeroInTextModeWithTheBiosColours) {
  StateDump dump{};
  const ProgramRun run = Run("wait:1000 x wait:3000 y", dump);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(dump.mode, 0x03);
  // Mode 3 set again: blank screen, and the default colours whatever the end screen did.
  for (int i = 0; i < 4000; i += 2) ASSERT_EQ(dump.text_memory[i], ' ');
  const uint8_t grey[3] = {42, 42, 42}, brown[3] = {42, 21, 0};
  EXPECT_EQ(0, std::memcmp(dump.dac[7], grey, 3));
  EXPECT_EQ(0, std::memcmp(dump.dac[20], brown, 3));
  // The key that ended the end screen is left for whatever runs next.
  EXPECT_EQ(dump.keys_waiting, 1);
}

TEST_F(IntroTest, EndScreenWaitsForAFurtherKey) {
  StateDump dump{};
  const ProgramRun run = Run("wait:1000 x", dump, {{"VPC_LINGER_MS", "5000"}});
  EXPECT_EQ(run.exit_code, 124) << "the end screen must not end by itself";
  EXPECT_NE(run.err.find("still running"), std::string::npos) << run.err;
  EXPECT_EQ(dump.mode, 0x03);
  EXPECT_EQ(dump.keys_waiting, 0);
}

TEST_F(IntroTest, AnExtendedKeyEndingTheShowIsReadWhole) {
  StateDump dump{};
  ProgramRun run = Run("wait:1000 right", dump, {{"VPC_LINGER_MS", "5000"}});
  EXPECT_EQ(run.exit_code, 124) << "the scan code must not end the end screen";
  run = Run("wait:1000 f10 wait:3000 left", dump);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(dump.keys_waiting, 1);
}

TEST_F(IntroTest, ShowRunsOnePassPerRefresh) {
  StateDump before{}, after{};
  const std::string a = dir_ + "/a.dump", b = dir_ + "/b.dump";
  const ProgramRun run = RunProgram(
      "intro", dir_,
      std::string(kMenu) + "wait:500 dump:" + a + " wait:1000 dump:" + b + " x wait:2000 y");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(ReadStateDump(a.c_str(), before));
  ASSERT_TRUE(ReadStateDump(b.c_str(), after));
  EXPECT_EQ(before.mode, 0x13);
  EXPECT_EQ(after.frames - before.frames, 70u) << "70 Hz in mode 13h";
}

TEST_F(IntroTest, CtrlBreakDuringTheShowEndsAt255) {
  StateDump dump{};
  const ProgramRun run = Run("wait:1000 ctrl-break", dump);
  EXPECT_EQ(run.exit_code, 255);
  // Nothing after the key read happens: no text mode, no end screen.
  EXPECT_EQ(dump.mode, 0x13);
  EXPECT_EQ(dump.keys_waiting, 0);
}

TEST_F(IntroTest, CtrlBreakOnTheEndScreenEndsNormally) {
  // The end screen only looks for a key; the break is never read.
  StateDump dump{};
  const ProgramRun run = Run("wait:1000 x wait:2000 ctrl-break", dump);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(dump.mode, 0x03);
  for (int i = 0; i < 4000; i += 2) ASSERT_EQ(dump.text_memory[i], ' ') << "no ^C";
}

TEST_F(IntroTest, HeadlessRunWithoutKeysStopsInsteadOfHanging) {
  const ProgramRun run = RunProgram("intro", dir_, "");
  EXPECT_EQ(run.exit_code, 124);
  EXPECT_NE(run.err.find("waiting for a key"), std::string::npos) << run.err;
}

// Started from a folder without its data files, the program reads the ones
// beside it; a file in the current folder still comes first.
TEST(IntroElsewhere, ReadsTheDataFilesBesideItUnlessTheCurrentFolderHasThem) {
  struct Case {
    const char* what;
    bool own_end_screen;  // an empty intro1.da3 in the current folder
  };
  for (const Case& c : {Case{"an empty folder", false}, Case{"its own end screen", true}}) {
    SCOPED_TRACE(c.what);
    const std::string dir =
        MakeTempDir(std::string("intro-elsewhere-") + (c.own_end_screen ? "own" : "empty"));
    if (c.own_end_screen) WriteFile(dir + "/intro1.da3", "");
    const std::string show = dir + "/show.dump", end = dir + "/end.dump";
    const ProgramRun run =
        RunProgram("intro", dir, "p wait:700 dump:" + show + " x wait:2000 dump:" + end + " y");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("Can't open"), std::string::npos) << run.err;
    StateDump during{}, after{};
    ASSERT_TRUE(ReadStateDump(show.c_str(), during)) << run.err;
    ASSERT_TRUE(ReadStateDump(end.c_str(), after)) << run.err;
    EXPECT_EQ(during.mode, 0x13) << "the picture was read and shown";
    int drawn = 0;
    for (int i = 0; i < 4000; i += 2) drawn += after.text_memory[i] != ' ';
    if (c.own_end_screen) {
      EXPECT_EQ(drawn, 0) << "the current folder's empty end screen";
    } else {
      EXPECT_GT(drawn, 100) << "the shipped end screen";
    }
    // Nothing was written where it started.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      files += entry.path().filename() != "show.dump" && entry.path().filename() != "end.dump" &&
               entry.path().filename() != "intro1.da3";
    EXPECT_EQ(files, 0);
  }
}

}  // namespace
