// The real programs with bad settings, bad key-script items and command lines:
// refused at start, before the machine shows anything.
#include <gtest/gtest.h>

#include "appform/about.h"
#include "intro/about.h"
#include "platform/settings/command_line.h"
#include "platform/settings/settings.h"
#include "tests/support/run_program.h"

namespace {

class ProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) CopyFile(f, dir_);
  }

  // Headless with the given key script, writing the machine state at exit.
  ProgramRun Run(const char* program, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args = {}, const char* keys = kWholeShow) {
    Launch launch;
    launch.program = program;
    launch.dir = dir_;
    launch.env = {{"VPC_FRONTEND", "headless"}, {"VPC_KEYS", keys}};
    launch.unset = {"VPC_KEYS_FILE"};
    launch.env["VPC_DUMP_AT_EXIT"] = Dump();
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& [k, v] : env) launch.env[k] = v;
    return RunLaunch(launch, args);
  }
  std::string Dump() const { return dir_ + "/exit.dump"; }

  // intro with no sound to its end.
  static constexpr const char* kWholeShow = "p wait:1000 x wait:3000 y";
  std::string dir_;
};

struct BadSetting {
  const char* name;
  const char* value;
  const char* why;
};

const BadSetting kBadSettings[] = {
    {"VPC_TERMINAL_RATE", "1.5MB", "VPC_TERMINAL_RATE takes a whole number of bytes a second"},
    {"VPC_FRONTEND", "tty", "VPC_FRONTEND takes window, terminal or headless"},
    {"VPC_WINDOW_RENDER", "opengl", "VPC_WINDOW_RENDER takes gpu, surface or sdl-surface"},
    {"VPC_TERMINAL_COLOURS", "truecolor", "VPC_TERMINAL_COLOURS takes 24bit, 256 or 16"},
    {"VPC_TERMINAL_TOLERANCE", "-1", "VPC_TERMINAL_TOLERANCE takes a whole number from 0 to 255"},
    {"VPC_TERMINAL_CHARSET", "latin1", "VPC_TERMINAL_CHARSET takes cp437, ibm437, utf8 or utf-8"},
    {"VPC_TERMINAL_TELNET", "yes", "VPC_TERMINAL_TELNET takes 0 or 1"},
    {"VPC_LINGER_MS", "30s", "VPC_LINGER_MS takes a whole number from 0 to"},
    {"VPC_RECORD", "show.avi", "VPC_RECORD takes a file name ending in .mkv, .mp4 or .webm"},
    {"VPC_VERBOSE", "on", "VPC_VERBOSE takes 0 or 1"},
    {"VPC_KEYS_FILE", "/no/such/script", "VPC_KEYS_FILE: cannot read /no/such/script"},
    {"VPC_INBOX", "ftp://inbox.example.org", "VPC_INBOX takes http://host[:port][/path]"},
    {"VPC_INBOX", "inbox:8080", "VPC_INBOX takes http://host[:port][/path]"},
};

// Each program stops with status 2 and the setting's name and what it takes;
// the machine never ran (no state written at exit, nothing on the output).
TEST_F(ProgramStartTest, ABadSettingStopsTheProgramBeforeAnyScreen) {
  for (const char* program : {"intro", "appform"}) {
    for (const BadSetting& bad : kBadSettings) {
      const ProgramRun run = Run(program, {{bad.name, bad.value}});
      const std::string what = std::string(program) + " " + bad.name + "=" + bad.value;
      EXPECT_EQ(run.exit_code, 2) << what << ": " << run.err;
      EXPECT_NE(run.err.find(std::string(program) + ": bad setting " + bad.name + "=" + bad.value +
                             ": " + bad.why),
                std::string::npos)
          << what << ": " << run.err;
      EXPECT_EQ(run.out, "") << what;
      EXPECT_FALSE(FileExists(Dump())) << what;
    }
  }
}

// Before any front end, too: with a window asked for and no display, the bad
// setting is what is reported, not the missing display.
TEST_F(ProgramStartTest, TheSettingsAreCheckedBeforeTheFrontEndStarts) {
  Launch launch;
  launch.program = "appform";
  launch.dir = dir_;
  launch.env = {{"VPC_FRONTEND", "window"}, {"VPC_TERMINAL_RATE", "1.5MB"}};
  launch.unset = {"DISPLAY", "WAYLAND_DISPLAY", "VPC_KEYS", "VPC_KEYS_FILE"};
  const ProgramRun run = RunLaunch(launch);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("bad setting VPC_TERMINAL_RATE=1.5MB"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("no window"), std::string::npos) << run.err;
}

// The documented spellings run the program to its end as before.
TEST_F(ProgramStartTest, GoodSettingsRunTheProgram) {
  const std::map<std::string, std::string> good = {
      {"VPC_FRONTEND", "Headless"},
      {"VPC_TERMINAL_RATE", "1.5M"},
      {"VPC_WINDOW_RENDER", "gpu"},
      {"VPC_TERMINAL_COLOURS", "256"},
      {"VPC_TERMINAL_CHARSET", "CP437"},
      {"VPC_TERMINAL_TELNET", "0"},
      {"VPC_TERMINAL_TOLERANCE", "0"},
      {"VPC_LINGER_MS", "5000"},
      {"VPC_VERBOSE", "0"},
      {"VPC_STATS", ""},
      {"VPC_INBOX", "http://127.0.0.1:9/vexa"},
  };
  const ProgramRun run = Run("intro", good);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(FileExists(Dump()));
}

struct BadItem {
  const char* item;
  const char* why;
};

const BadItem kBadItems[] = {
    {"wait:abc", "item \"wait:abc\": wait takes a whole number of milliseconds"},
    {"wait:3s", "item \"wait:3s\": wait takes a whole number of milliseconds"},
    {"char:999", "item \"char:999\": char takes a character code from 0 to 255"},
    {"char:abc", "item \"char:abc\": char takes a character code from 0 to 255"},
    {"f1x", "unknown item \"f1x\""},
    {"scan:300", "item \"scan:300\": scan takes a scan code from 1 to 255"},
};

// A bad item anywhere in the script stops the program before the first key,
// whether the script is in VPC_KEYS or in the file VPC_KEYS_FILE names.
TEST_F(ProgramStartTest, ABadKeyScriptItemStopsTheProgramAtStart) {
  for (const BadItem& bad : kBadItems) {
    const std::string script = std::string("p wait:1000 ") + bad.item + " x wait:3000 y";
    ProgramRun run = Run("intro", {}, {}, script.c_str());
    EXPECT_EQ(run.exit_code, 2) << bad.item << ": " << run.err;
    EXPECT_NE(
        run.err.find("intro: bad setting VPC_KEYS: the key script has " + std::string(bad.why)),
        std::string::npos)
        << run.err;
    EXPECT_FALSE(FileExists(Dump())) << bad.item;

    const std::string file = dir_ + "/script.txt";
    WriteFile(file, script);
    run = Run("appform", {{"VPC_KEYS_FILE", file}}, {}, "");
    EXPECT_EQ(run.exit_code, 2) << bad.item << ": " << run.err;
    EXPECT_NE(run.err.find("appform: bad setting VPC_KEYS_FILE=" + file + ": the key script has " +
                           bad.why),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(FileExists(Dump())) << bad.item;
  }
}

// The items' numbers in every spelling they take reach the program: char:0x70
// is the "p" of the music menu, and the waits are as long as written.
TEST_F(ProgramStartTest, GoodKeyScriptItemsDriveTheProgram) {
  const ProgramRun run = Run("intro", {}, {}, "CHAR:0x70 Wait:1000 char:120 wait:3000 char:0171");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  StateDump dump{};
  ASSERT_TRUE(ReadStateDump(Dump().c_str(), dump));
  EXPECT_EQ(dump.mode, 0x03);
}

TEST_F(ProgramStartTest, HelpListsEverySettingWithItsValuesAndDefault) {
  for (const ProgramInfo* info : {&kIntroInfo, &kAppformInfo}) {
    const char* program = info->name;
    const ProgramRun run = Run(program, {}, {"--help"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string("Usage: ") + program + " [--help | --version]\n", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find(info->summary), std::string::npos) << run.out;
    for (int i = 0; i < kSettingCount; ++i) {
      const SettingInfo& info = kSettings[i];
      const size_t at = run.out.find(std::string("\n  ") + info.name + "=");
      ASSERT_NE(at, std::string::npos) << program << " " << info.name;
      const std::string entry = run.out.substr(at, run.out.find("\n  VPC_", at + 1) - at);
      if (info.kind == SettingKind::kChoice) {
        for (const char* choice : info.choices) {
          if (choice != nullptr) {
            EXPECT_NE(entry.find(choice), std::string::npos) << entry;
          }
        }
      }
      EXPECT_NE(entry.find(Plain(info.help)), std::string::npos) << entry;
      EXPECT_NE(entry.find("default: " + Plain(info.default_value)), std::string::npos) << entry;
    }
    EXPECT_FALSE(FileExists(Dump())) << "--help must not start the machine";
  }
}

TEST_F(ProgramStartTest, VersionNamesTheProgramAndThePackagesVersion) {
  for (const char* program : {"intro", "appform"}) {
    const ProgramRun run = Run(program, {}, {"--version"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string(program) + " (VeXA) " + VersionText() + "\n");
    EXPECT_FALSE(FileExists(Dump()));
  }
}

// An option it does not know, or any argument, is refused with a pointer to
// --help; the answer to --help holds whatever the settings say.
TEST_F(ProgramStartTest, UnknownOptionsAndArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "appform: unknown option --frobnicate\nTry 'appform --help'.\n"},
      {{"/?"}, "appform: unknown option /?\nTry 'appform --help'.\n"},
      {{"-x"}, "appform: unknown option -x\nTry 'appform --help'.\n"},
      {{"--help", "--bogus"}, "appform: unknown option --bogus\n"},
      {{"ART.VXA"}, "appform: takes no arguments, not ART.VXA\nTry 'appform --help'.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Run("appform", {}, c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[0];
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_FALSE(FileExists(Dump())) << c.args[0];
  }
  const ProgramRun help = Run("intro", {{"VPC_TERMINAL_RATE", "1.5MB"}}, {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
}

TEST_F(ProgramStartTest, WithNoArgumentTheProgramRuns) {
  const ProgramRun run = Run("intro", {}, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(FileExists(Dump()));
}

}  // namespace
