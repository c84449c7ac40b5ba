// The real programs under faults a user meets: no display and no terminal,
// data files that are FIFOs or devices, a file-size limit. Each run has a
// deadline; the old failures were hangs and silent deaths by a signal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/services/dos.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

// Put behind the checks below, so that a failure tells an exit from a signal or a missed deadline
// and shows what the program said.
std::string Describe(const ProgramRun& run) {
  return "exit " + std::to_string(run.exit_code) + ", signal " + std::to_string(run.signal) +
         (run.timed_out ? ", timed out" : "") + "\nstandard error: " + run.err;
}

// Gives each test a fresh folder named after it, holding intro's data files, so files that one
// test spoils or leaves behind do not reach the next.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      // A data file that is not there is passed over, so tests that do not need it can still run.
      if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir_);
    }
  }

  std::string dir_;
};

// env is what the run sets and unset what it must not inherit; without the second, the desktop or
// shell the tests are started from could decide the outcome.
struct ChoiceCase {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  int exit_code;
  std::vector<std::string> said;  // in standard error
};

TEST_F(FaultsTest, AFrontEndThatCannotStartSaysSoAtOnce) {
  // No controlling terminal (a session of its own), no display that answers.
  const std::string nowhere = ":4242";
  const ChoiceCase cases[] = {
      {"window asked for, the display named does not exist",
       {{"VPC_FRONTEND", "window"}, {"DISPLAY", nowhere}},
       {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
       2,
       {"intro: no window", "VPC_FRONTEND=terminal"}},
      {"window asked for, no display named",
       {{"VPC_FRONTEND", "window"}},
       {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
       2,
       {"intro: no window"}},
      {"window asked for, SDL told to draw offscreen",
       {{"VPC_FRONTEND", "window"}, {"SDL_VIDEODRIVER", "offscreen"}},
       {},
       2,
       {"intro: no window"}},
      {"terminal asked for without one",
       {{"VPC_FRONTEND", "terminal"}},
       {},
       2,
       {"intro: no terminal"}},
      {"nothing chosen, nothing there",
       {{"DISPLAY", nowhere}},
       {"VPC_FRONTEND", "VPC_KEYS", "VPC_KEYS_FILE", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
       2,
       {"no display and no terminal found", "VPC_FRONTEND=window|terminal|headless",
        "headless needs a key script"}},
      {"nothing chosen, but a key script",
       {{"DISPLAY", nowhere}, {"VPC_KEYS", "p wait:500 x wait:2000 y"}},
       {"VPC_FRONTEND", "VPC_KEYS_FILE", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
       0,
       {}},
  };
  // The same folder serves each row, as only the environment differs between them.
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // No file size limit (-1) and a deadline of 20 s. That is well past the 5 s checked below, so
    // a run that is merely slow still finishes and gets described.
    Launch launch{"intro", dir_, c.env, c.unset, -1, 20, {}};
    // A leak report at exit would add to standard error and could change the exit code that is
    // being compared.
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = RunLaunch(launch);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, c.exit_code) << Describe(run);
    EXPECT_LT(took, std::chrono::seconds(5)) << "it should not wait for anything";
    // The row with a key script lists no text, so for it the exit code, the time and the empty
    // standard output are what is checked.
    for (const std::string& line : c.said) {
      EXPECT_NE(run.err.find(line), std::string::npos) << "no \"" << line << "\" in " << run.err;
    }
    // Complaints belong on standard error; even the run that succeeds prints nothing here.
    EXPECT_EQ(run.out, "");
  }
}

// Makes `path` a thing that is not a regular file.
struct Odd {
  const char* what;
  // The name must be free when this is called: mkfifo, the symbolic link and bind all fail on an
  // existing one. An ASSERT that fails inside leaves only this function, and the calling test goes
  // on.
  void (*make)(const std::string& path);
};

const Odd kOddFiles[] = {
    {"a FIFO nobody writes to",
     [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << std::strerror(errno); }},
    {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
    {"a folder", [](const std::string& p) { fs::create_directory(p); }},
    {"a socket",
     [](const std::string& p) {
       const int s = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       // Strictly less, to leave room for the terminating zero that strcpy adds: with 108 bytes,
       // the longest path that passes has 107.
       ASSERT_LT(p.size(), sizeof address.sun_path) << "socket path too long";
       std::strcpy(address.sun_path, p.c_str());
       // It is bind that creates the name in the file system, and the name stays after the close
       // below.
       ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       close(s);
     }},
};

TEST_F(FaultsTest, DataFilesThatAreNotRegularFilesCannotBeOpened) {
  // Short names: a socket's path must fit in 108 bytes.
  const std::string dir = MakeTempDir("odd");
  // Within a round one file at a time is odd and the other two are regular, so each report can
  // only come from the file just replaced.
  for (const Odd& odd : kOddFiles) {
    SCOPED_TRACE(odd.what);
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      // The end screen is still odd when a round finishes, so each round starts by clearing all
      // three. remove_all also takes a folder, and removes a link rather than what it points to.
      fs::remove_all(dir + "/" + f);
      CopyFile(f, dir);
    }
    // The picture: the loader's report, as for a missing file.
    fs::remove(dir + "/intro1.da2");
    odd.make(dir + "/intro1.da2");
    ProgramRun run = RunProgram("intro", dir, "p", {}, 20);
    EXPECT_EQ(run.exit_code, 0) << Describe(run);
    // The exit code is 0 even though the picture is missing, so only this text shows that the
    // loader refused the file.
    EXPECT_NE(run.err.find("ERROR\nCan't open file - intro1.da2\n"), std::string::npos)
        << Describe(run);
    fs::remove_all(dir + "/intro1.da2");
    CopyFile("intro1.da2", dir);

    // The tune: "Not a mod", and the show runs silent.
    fs::remove(dir + "/intro1.da1");
    odd.make(dir + "/intro1.da1");
    run = RunProgram("intro", dir, "a wait:500 x wait:2000 y", {}, 20);
    EXPECT_EQ(run.exit_code, 0) << Describe(run);
    // Together with the exit code this shows that the tune was refused and that the program still
    // went on to its normal end.
    EXPECT_NE(run.err.find("Not a mod"), std::string::npos) << Describe(run);
    fs::remove_all(dir + "/intro1.da1");
    CopyFile("intro1.da1", dir);

    // The end screen: as an empty file, a black screen that waits for its key.
    fs::remove(dir + "/intro1.da3");
    odd.make(dir + "/intro1.da3");
    const std::string dump = dir + "/end.dump";
    // The keys are taken in order, so the dump is written before y, the key the black screen waits
    // for. With the link to /dev/zero, a program that read to the end of the file would never get
    // there.
    run = RunProgram("intro", dir, "p wait:500 x wait:2000 dump:" + dump + " y", {}, 20);
    EXPECT_EQ(run.exit_code, 0) << Describe(run);
    StateDump end{};
    ASSERT_TRUE(ReadStateDump(dump.c_str(), end));
    // Rows count from 1, so these are the top and bottom rows, each 80 blanks.
    EXPECT_EQ(ScreenRow(end, 1), std::string(80, ' '));
    EXPECT_EQ(ScreenRow(end, 25), std::string(80, ' '));
  }
}

TEST_F(FaultsTest, DosServicesRefuseWhatIsNotARegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string name;
    uint16_t error;
  };
  // The null device and the folder are in the list because a plain read-only open would accept
  // both; the refusal has to come from a check of the file's kind. An error of 0 marks the one
  // name that must open.
  const Case cases[] = {{fifo, kDosAccessDenied},        {"/dev/zero", kDosAccessDenied},
                        {"/dev/null", kDosAccessDenied}, {dir_, kDosAccessDenied},
                        {dir_ + "/intro1.da3", 0},       {dir_ + "/missing", kDosFileNotFound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DosHandle handle = kNoHandle;
    EXPECT_EQ(DosOpen(c.name.c_str(), handle), c.error);
    if (c.error == 0) {
      uint8_t bytes[4];
      uint32_t done = 0;
      // The count has to be right as well as the error code, so intro1.da3 must hold at least 4
      // bytes.
      EXPECT_EQ(DosRead(handle, bytes, sizeof bytes, done), 0) << "reads block again";
      EXPECT_EQ(done, sizeof bytes);
      EXPECT_EQ(DosClose(handle), 0);
    } else {
      // A refused open leaves no handle behind that a caller could go on to use or close.
      EXPECT_EQ(handle, kNoHandle);
    }
  }
  // A FIFO without a reader: creating it for writing fails instead of waiting.
  DosHandle handle = kNoHandle;
  // Any error will do; the point is that the call returns, since a plain open for writing would
  // wait here for a reader.
  EXPECT_NE(DosCreate(fifo.c_str(), handle), 0);
}

TEST_F(FaultsTest, AFileSizeLimitIsADiskWriteErrorAndThePreviousFileStays) {
  if (!FileExists(DistDir() + "/appform")) GTEST_SKIP() << "appform is not built";
  struct Case {
    long limit;
    const char* line;
  };
  // 0: the first line fails; 40: the title (28 bytes) and "Handle    " go, line 3 does not.
  // The limit is past the earlier file's size: only the new one meets it.
  const std::string earlier = "an earlier report\r\n";
  // With 40, the title and the start of the next line take 28 + 10 = 38 bytes, which leaves 2, too
  // few for the line that follows. The error address ends in the number of the line that failed, 1
  // or 3.
  for (const Case c : {Case{0, "Runtime error 101 at 0001:0001.\n"},
                       Case{40, "Runtime error 101 at 0001:0003.\n"}}) {
    SCOPED_TRACE(c.limit);
    // Written anew for each case by the test itself, which is not under the limit given to the
    // launched program.
    WriteFile(dir_ + "/ART.VXA", earlier);
    Launch launch{"appform",
                  dir_,
                  {{"VPC_FRONTEND", "headless"}, {"VPC_KEYS", "enter idle x idle esc"}},
                  {"VPC_KEYS_FILE"},
                  c.limit,
                  30,
                  {}};
    const ProgramRun run = RunLaunch(launch);
    // By default the system ends a process that writes past its file size limit with SIGXFSZ. A
    // signal of 0 shows that the program got a failed write instead, which it could report.
    EXPECT_EQ(run.signal, 0) << Describe(run);
    EXPECT_EQ(run.exit_code, 101) << Describe(run);
    EXPECT_NE(run.err.find(c.line), std::string::npos) << Describe(run);
    // Compared byte for byte: a program that emptied or overwrote the old report before the new
    // one was complete would fail here.
    EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), earlier);
    // rfind with position 0 can match only at the start of the name, so this looks for the prefix
    // and not for the text anywhere in it.
    for (const auto& entry : fs::directory_iterator(dir_))
      EXPECT_EQ(entry.path().filename().string().rfind(".vpc-save-", 0), std::string::npos)
          << "a temporary file is left: " << entry.path();
  }
}

}  // namespace
