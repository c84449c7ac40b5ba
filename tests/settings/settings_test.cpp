// The settings table: every value a setting takes or refuses, and the
// message that names what it takes.
#include "platform/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Checks how settings are parsed, how they are read from the environment and how the table
// describes them. ParseSetting and ParseHttpUrl are given text directly and hand back a value or a
// refusal, so most cases leave the process alone. The tests of SettingNumber, SettingText,
// SettingIs and CheckSettings change real environment variables, and unset them at the end because
// later tests share the process. The last tests walk kSettings itself and then the source folders,
// to hold the table complete and the only way to a setting.
struct Case {
  Setting setting;
  const char* text;
  const char* canonical;  // a good choice as the table spells it
  uint64_t number;        // a good number's value
  const char* why;        // nullptr: accepted; else a part of the message
};

// Choices ignore case but not stray blanks. A rate may carry k for 1000 or M for 1,000,000, in
// just that case, and must come to whole bytes: 2.000001M is 2,000,001, while 1.2345k would be
// 1234.5 and is refused. A fraction needs a suffix. The highest rate is 1,000,000,000,000.
// 18446744073709551616k starts with 2 to the power 64, which would wrap to 0 in 64 bits if
// overflow went unnoticed.
const Case kCases[] = {
    {Setting::kFrontEnd, "window", "window", 0, nullptr},
    {Setting::kFrontEnd, "Terminal", "terminal", 0, nullptr},
    {Setting::kFrontEnd, "headless", "headless", 0, nullptr},
    {Setting::kFrontEnd, "tty", nullptr, 0, "VPC_FRONTEND takes window, terminal or headless"},
    {Setting::kFrontEnd, "window ", nullptr, 0, "VPC_FRONTEND takes"},
    {Setting::kWindowRender, "sdl-surface", "sdl-surface", 0, nullptr},
    {Setting::kWindowRender, "opengl", nullptr, 0,
     "VPC_WINDOW_RENDER takes gpu, surface or sdl-surface"},
    {Setting::kTerminalColours, "24BIT", "24bit", 0, nullptr},
    {Setting::kTerminalColours, "truecolor", nullptr, 0,
     "VPC_TERMINAL_COLOURS takes 24bit, 256 or 16"},
    {Setting::kTerminalRate, "1500000", nullptr, 1'500'000, nullptr},
    {Setting::kTerminalRate, "0", nullptr, 0, nullptr},
    {Setting::kTerminalRate, "1500k", nullptr, 1'500'000, nullptr},
    {Setting::kTerminalRate, "1.5M", nullptr, 1'500'000, nullptr},
    {Setting::kTerminalRate, "0.5k", nullptr, 500, nullptr},
    {Setting::kTerminalRate, "2.000001M", nullptr, 2'000'001, nullptr},
    {Setting::kTerminalRate, "1000000000000", nullptr, 1'000'000'000'000, nullptr},
    {Setting::kTerminalRate, "1.5MB", nullptr, 0,
     "VPC_TERMINAL_RATE takes a whole number of bytes"},
    {Setting::kTerminalRate, "1.5", nullptr, 0, "1500k, 1.5M"},
    {Setting::kTerminalRate, "1.2345k", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "1.0000001M", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "1m", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, ".5M", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "M", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "-1", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "1e6", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "1 500 000", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "1000000000001", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "99999999999999999999999", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalRate, "18446744073709551616k", nullptr, 0, "VPC_TERMINAL_RATE takes"},
    {Setting::kTerminalTolerance, "0", nullptr, 0, nullptr},
    {Setting::kTerminalTolerance, "255", nullptr, 255, nullptr},
    {Setting::kTerminalTolerance, "256", nullptr, 0,
     "VPC_TERMINAL_TOLERANCE takes a whole number from 0 to 255"},
    {Setting::kTerminalTolerance, "-1", nullptr, 0, "from 0 to 255"},
    {Setting::kTerminalTolerance, "6x", nullptr, 0, "from 0 to 255"},
    {Setting::kTerminalCharset, "CP437", "cp437", 0, nullptr},
    {Setting::kTerminalCharset, "utf-8", "utf-8", 0, nullptr},
    {Setting::kTerminalCharset, "latin1", nullptr, 0,
     "VPC_TERMINAL_CHARSET takes cp437, ibm437, utf8 or utf-8"},
    {Setting::kTerminalTelnet, "1", "1", 0, nullptr},
    {Setting::kTerminalTelnet, "0", "0", 0, nullptr},
    {Setting::kTerminalTelnet, "yes", nullptr, 0, "VPC_TERMINAL_TELNET takes 0 or 1"},
    {Setting::kKeys, "p wait:10 \"a b\" x", nullptr, 0, nullptr},
    {Setting::kKeys, "p wait:abc x", nullptr, 0, "the key script has item \"wait:abc\""},
    {Setting::kLingerMs, "1000000000000", nullptr, 1'000'000'000'000, nullptr},
    {Setting::kLingerMs, "30s", nullptr, 0, "VPC_LINGER_MS takes a whole number from 0 to"},
    {Setting::kSnapAtExit, "any name", nullptr, 0, nullptr},
    {Setting::kRecord, "show.MKV", nullptr, 0, nullptr},
    {Setting::kRecord, "dir/show.webm", nullptr, 0, nullptr},
    {Setting::kRecord, "show.avi", nullptr, 0,
     "VPC_RECORD takes a file name ending in .mkv, .mp4 or .webm"},
    {Setting::kRecord, ".mp4", nullptr, 0, "VPC_RECORD takes a file name ending in"},
    {Setting::kVerbose, "1", "1", 0, nullptr},
    {Setting::kVerbose, "on", nullptr, 0, "VPC_VERBOSE takes 0 or 1"},
    {Setting::kInbox, "http://127.0.0.1:8080", nullptr, 0, nullptr},
    {Setting::kInbox, "HTTP://inbox.example.org/vexa/", nullptr, 0, nullptr},
    {Setting::kInbox, "https://inbox.example.org", nullptr, 0, nullptr},
    {Setting::kInbox, "ftp://inbox.example.org", nullptr, 0,
     "VPC_INBOX takes http://host[:port][/path] or https://host[:port][/path]"},
    {Setting::kInbox, "https:/inbox.example.org", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "127.0.0.1:8080", nullptr, 0, "VPC_INBOX takes http://"},
    {Setting::kInbox, "http://", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://:8080", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host:", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host:0", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host:65536", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host:80x", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://user@host", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://ho st", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host/a b", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host/?q=1", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://host/#top", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://[::1", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://[::1]x", nullptr, 0, "VPC_INBOX takes"},
    {Setting::kInbox, "http://[g::1]", nullptr, 0, "VPC_INBOX takes"},
};

TEST(SettingsTest, EachValueIsTakenOrRefusedWithWhatTheSettingTakes) {
  for (const Case& c : kCases) {
    const SettingInfo& info = SettingInfoOf(c.setting);
    SettingValue value;
    std::string why;
    const bool good = ParseSetting(info, c.text, value, why);
    if (c.why == nullptr) {
      ASSERT_TRUE(good) << info.name << "=" << c.text << ": " << why;
      // A null canonical in the table means there is no spelling to compare, as for numbers,
      // scripts and file names.
      if (c.canonical != nullptr) {
        ASSERT_NE(value.canonical, nullptr) << info.name << "=" << c.text;
        EXPECT_STREQ(value.canonical, c.canonical) << info.name << "=" << c.text;
      }
      // Only these two kinds fill in a number; for the others the table's 0 is a filler and is not
      // compared.
      if (info.kind == SettingKind::kNumber || info.kind == SettingKind::kByteRate) {
        EXPECT_EQ(value.number, c.number) << info.name << "=" << c.text;
      }
    } else {
      EXPECT_FALSE(good) << info.name << "=" << c.text;
      // A part of the message is enough, so a case can name just the setting or just the range.
      EXPECT_NE(why.find(c.why), std::string::npos) << info.name << "=" << c.text << ": " << why;
    }
  }
}

// An inbox address in its parts, as the sender connects and posts.
TEST(SettingsTest, AnInboxAddressSplitsIntoHostPortAndPath) {
  // Without a port the scheme decides: 80 for http, 443 for https. Slashes at the end of the path
  // are dropped, so "/" becomes an empty path and "/vexa/answers//" becomes "/vexa/answers". The
  // host keeps its case, and an IPv6 address keeps its brackets.
  const struct {
    const char* text;
    bool https;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080, ""},
      {"http://inbox.example.org", false, "inbox.example.org", 80, ""},
      {"http://inbox.example.org/", false, "inbox.example.org", 80, ""},
      {"Http://Inbox:65535/vexa/answers//", false, "Inbox", 65535, "/vexa/answers"},
      {"http://[::1]:9000/x", false, "[::1]", 9000, "/x"},
      {"http://[fe80::1]", false, "[fe80::1]", 80, ""},
      {"https://inbox.example.org", true, "inbox.example.org", 443, ""},
      {"HTTPS://inbox.example.org:8443/vexa", true, "inbox.example.org", 8443, "/vexa"},
  };
  for (const auto& c : cases) {
    HttpUrl url;
    // Stops at a refused address, since the parts of url would mean nothing then.
    ASSERT_TRUE(ParseHttpUrl(c.text, url)) << c.text;
    EXPECT_EQ(url.https, c.https) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
  }
}

// Keeps a list of the script files a test writes, so that they are deleted even when an assertion
// ends the test early.
class KeysFileTest : public ::testing::Test {
 protected:
  std::string Write(const char* name, const char* script) {
    // The process number in the name keeps test programs that run at the same time from writing to
    // each other's files.
    const std::string path = (std::filesystem::temp_directory_path() /
                              (std::string(name) + "-" + std::to_string(::getpid())))
                                 .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path) << script;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const std::string& p : paths_) std::filesystem::remove(p);
  }
  std::vector<std::string> paths_;
};

TEST_F(KeysFileTest, TheFileMustBeReadableAndHoldAGoodScript) {
  const SettingInfo& info = SettingInfoOf(Setting::kKeysFile);
  SettingValue value;
  std::string why;
  // The string from Write lives until the whole expression is done, so the pointer stays valid
  // during the call. The script also has line breaks between its items, which count as blanks.
  EXPECT_TRUE(ParseSetting(info, Write("good-script", "p\nwait:100\n x").c_str(), value, why))
      << why;
  EXPECT_FALSE(ParseSetting(info, Write("bad-script", "p wait:100 f1x").c_str(), value, why));
  // A fault inside the file is reported in the same words as one in a script given directly.
  EXPECT_NE(why.find("unknown item \"f1x\""), std::string::npos) << why;
  EXPECT_FALSE(ParseSetting(info, "/no/such/script", value, why));
  // The message ends with the system's own reason, which tells a missing file from one that holds
  // a bad script.
  EXPECT_NE(why.find("VPC_KEYS_FILE: cannot read /no/such/script: No such file"), std::string::npos)
      << why;
}

// Unset and empty are the same; a number's default is the table's.
TEST(SettingsTest, UnsetOrEmptyGivesTheDefault) {
  // The first round removes the variables, the second sets them to an empty string; both must read
  // the same.
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    if (empty == nullptr) {
      unsetenv("VPC_TERMINAL_RATE");
      unsetenv("VPC_FRONTEND");
    } else {
      setenv("VPC_TERMINAL_RATE", empty, 1);
      setenv("VPC_FRONTEND", empty, 1);
    }
    EXPECT_EQ(SettingNumber(Setting::kTerminalRate), 1'500'000u);
    // An unset choice gives a null pointer and not the name of a default, so callers must test for
    // null before they use the text. SettingIs copes with that and answers false.
    EXPECT_EQ(SettingText(Setting::kFrontEnd), nullptr);
    EXPECT_FALSE(SettingIs(Setting::kFrontEnd, "window"));
  }
  // The same settings were read a moment ago with other values, so this also shows that a value is
  // not kept from the first read. The text comes back in the table's spelling, not as it was
  // typed.
  setenv("VPC_FRONTEND", "HEADLESS", 1);
  EXPECT_STREQ(SettingText(Setting::kFrontEnd), "headless");
  EXPECT_TRUE(SettingIs(Setting::kFrontEnd, "headless"));
  setenv("VPC_TERMINAL_RATE", "2M", 1);
  EXPECT_EQ(SettingNumber(Setting::kTerminalRate), 2'000'000u);
  unsetenv("VPC_FRONTEND");
  unsetenv("VPC_TERMINAL_RATE");
}

// A setting read while bad stops the program, whoever reads it.
TEST(SettingsTest, ABadValueReadLaterStillStopsTheProgram) {
  setenv("VPC_TERMINAL_TOLERANCE", "lots", 1);
  // The statement runs in a child process, which inherits the variable set above, so its exit does
  // not end the tests. The child must stop with status 2 and print the message on the error
  // stream.
  EXPECT_EXIT(SettingNumber(Setting::kTerminalTolerance), ::testing::ExitedWithCode(2),
              "bad setting VPC_TERMINAL_TOLERANCE=lots: VPC_TERMINAL_TOLERANCE takes a whole "
              "number from 0 to 255");
  // CheckSettings is given the program's name and puts it in front of the message.
  EXPECT_EXIT(CheckSettings("intro"), ::testing::ExitedWithCode(2),
              "intro: bad setting VPC_TERMINAL_TOLERANCE=lots");
  // Reached even if an expectation above fails, because EXPECT_EXIT does not leave the test.
  unsetenv("VPC_TERMINAL_TOLERANCE");
}

TEST(SettingsTest, TheTableDocumentsEverySettingOnce) {
  std::set<std::string> names;
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& info = kSettings[i];
    // insert reports false for a name already in the set, which is how a duplicate entry shows up.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_EQ(std::strncmp(info.name, "VPC_", 4), 0) << info.name;
    EXPECT_GT(std::strlen(info.help), 0u) << info.name;
    EXPECT_GT(std::strlen(info.default_value), 0u) << info.name;
    // A choice lists its words in choices and needs at least one; the other kinds describe what
    // they take in values.
    if (info.kind == SettingKind::kChoice) {
      EXPECT_NE(info.choices[0], nullptr) << info.name;
    } else {
      EXPECT_NE(info.values, nullptr) << info.name;
    }
    // A number's default is within what the setting takes.
    if (info.kind == SettingKind::kNumber || info.kind == SettingKind::kByteRate) {
      // The default stands in the table twice, as a number and as text for the reader. The digits
      // must appear in that text without separators: a default of 1500000 has to be written so,
      // not as 1,500,000.
      const std::string text = std::to_string(info.number);
      SettingValue value;
      std::string why;
      EXPECT_TRUE(ParseSetting(info, text.c_str(), value, why)) << info.name << ": " << why;
      EXPECT_NE(std::string(info.default_value).find(text), std::string::npos) << info.name;
    }
  }
}

// The programs and the virtual PC read their VPC_ settings through the table
// alone: a getenv of one anywhere else would go unchecked.
TEST(SettingsTest, NoSourceReadsASettingPastTheTable) {
  namespace fs = std::filesystem;
  const fs::path root = VEXA_SOURCE_DIR;
  std::vector<std::string> readers;
  // Only these folders are searched, so a new source folder has to be added here. If one is
  // renamed or removed, the iterator throws and the test fails instead of passing over it.
  for (const char* folder : {"platform", "intro", "appform", "ansi", "pcx", "palette"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      // Skipped by file name in whichever folder it lies, as this is where the variables are read.
      if (entry.path().filename() == "settings.cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // A plain text search: it finds the call with the name written in place, in a comment as
      // well as in code.
      if (text.str().find("getenv(\"VPC_") != std::string::npos)
        readers.push_back(entry.path().string());
    }
  }
  // The failure message lists the path of every file found, not just the first.
  EXPECT_TRUE(readers.empty()) << ::testing::PrintToString(readers);
}

}  // namespace
