// A failed answer file: the screen shows the run-time error as it always did;
// standard error adds, once the screen is given back, the file and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/display/state_dump.h"
#include "tests/support/run_program.h"

namespace {

struct Case {
  const char* what;
  const char* keys;  // the form opened, Escape in its first field
  void (*prepare)(const std::string& dir);
  long file_size_limit;  // -1: none
  int exit_code;
  const char* screen;  // the run-time error as the screen shows it
  const char* reason;  // the line standard error adds
};

const Case kCases[] = {
    {"a read-only answer file", "enter idle x idle esc",
     [](const std::string& dir) {
       WriteFile(dir + "/ART.VXA", "an earlier report\r\n");
       ::chmod((dir + "/ART.VXA").c_str(), 0444);
     },
     -1, 5, "Runtime error 5 at 0001:0000.",
     "appform: cannot write ART.VXA: Access denied (read-only, or not a plain file)"},
    {"a folder in the answer file's place", "down down enter idle x idle esc",
     [](const std::string& dir) { std::filesystem::create_directory(dir + "/DISTRO.VXA"); }, -1, 5,
     "Runtime error 5 at 0003:0000.",
     "appform: cannot write DISTRO.VXA: Access denied (read-only, or not a plain file)"},
    {"a file size limit", "enter idle x idle esc", [](const std::string&) {}, 0, 101,
     "Runtime error 101 at 0001:0001.", "appform: cannot write ART.VXA: File too large"},
};

TEST(AppformWriteError, StandardErrorNamesTheFileAndTheReasonAfterTheScreensReport) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeTempDir("appform-write-error");
    c.prepare(dir);
    const std::string dump = dir + "/exit.dump";
    Launch launch{"appform",
                  dir,
                  {{"VPC_FRONTEND", "headless"}, {"VPC_KEYS", c.keys}, {"VPC_DUMP_AT_EXIT", dump}},
                  {"VPC_KEYS_FILE"},
                  c.file_size_limit,
                  60,
                  {}};
    const ProgramRun run = RunLaunch(launch);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(std::string(c.screen) + "\n" + c.reason + "\n"), std::string::npos)
        << run.err;
    // The screen has the run-time error alone (no dump is written past a file size limit).
    if (c.file_size_limit >= 0) continue;
    StateDump d{};
    ASSERT_TRUE(ReadStateDump(dump.c_str(), d)) << run.err;
    bool shown = false;
    for (int row = 1; row <= 25; ++row) {
      const std::string text = ScreenRow(d, row);
      shown = shown || text.find(c.screen) != std::string::npos;
      EXPECT_EQ(text.find("appform:"), std::string::npos) << "row " << row << ": " << text;
    }
    EXPECT_TRUE(shown);
  }
}

}  // namespace
