// The inbox's report check against reports the real appform wrote (headless,
// every field filled to its length, or none) and against what appform cannot
// write: each refusal names the first line at fault.
#include "inbox/report_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appform/forms.h"
#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/run_program.h"

namespace {

struct FormRun {
  std::string file, form;
  const FormDefinition* definition;
  int item;  // on the menu
};
const FormRun kForms[] = {{"ART.VXA", "artist", &ArtistForm, 1},
                          {"ART.VXA", "coder", &CoderForm, 2},
                          {"DISTRO.VXA", "distribution", &DistributionForm, 3}};

// Field n's answer filling it, dashes among its characters (phone lines may
// hold them inside an answer).
std::string FullAnswer(int field, int length) {
  static const std::string kChars = "Zed-0123456789 abcXYZ";
  std::string answer;
  for (int i = 0; i < length; ++i)
    answer += kChars[static_cast<size_t>(field * 7 + i) % kChars.size()];
  return answer;
}

// The file appform writes for the form: every field typed full (a full field
// moves on by itself) but the last, one short so that Escape there finishes
// the form (in a full field it would move on); or Escape at once.
std::string RunAppform(const FormRun& form, bool full) {
  std::string keys;
  for (int i = 1; i < form.item; ++i) keys += " down";
  keys += " enter idle x";
  const int count = form.definition->field_count;
  for (int f = 1; full && f <= count; ++f)
    keys +=
        " idle \"" + FullAnswer(f, form.definition->fields[f - 1].max_length - (f == count)) + "\"";
  keys += " idle esc idle";
  for (int i = form.item; i < 4; ++i) keys += " down";
  keys += " enter";
  const std::string dir = MakeTempDir(form.form + (full ? "-full" : "-empty"));
  const ProgramRun run = RunProgram("appform", dir, keys);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return ReadFile(dir + "/" + form.file);
}

// The reports, written once for every test.
const std::string& Written(const std::string& form, bool full) {
  static std::map<std::string, std::string> files;
  std::string& file = files[form + (full ? "+" : "-")];
  if (file.empty()) {
    for (const auto& f : kForms)
      if (f.form == form) file = RunAppform(f, full);
  }
  return file;
}

// What the field editor never stores: NUL, Backspace, Tab, LF, CR, Escape.
const std::vector<int> kRejected = {0, 8, 9, 10, 13, 27};

std::vector<std::string> SplitLines(const std::string& report) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < report.size();) {
    const size_t end = report.find("\r\n", at);
    lines.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(ReportCheck, AcceptsWhatAppformWrites) {
  for (const auto& form : kForms) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(form.form + (full ? " filled" : " empty"));
      const std::string& report = Written(form.form, full);
      ASSERT_FALSE(report.empty());
      const inbox::ReportCheck check = inbox::CheckReport(form.file, report);
      EXPECT_TRUE(check.ok) << check.message;
      EXPECT_EQ(check.form, form.form);
      EXPECT_EQ(check.handle, full ? FullAnswer(1, 19) : "");
      EXPECT_TRUE(check.message.empty());
    }
  }
}

TEST(ReportCheck, RefusesWhatAppformCannotWriteNamingTheLine) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    const char* form;  // whose filled report is changed
    const char* file;
    std::function<std::string(Lines)> change;
    int line;
  };
  const auto join = [](const Lines& lines) { return ::Lines(lines); };
  const auto set = [join](size_t line, std::string text) {
    return [join, line, text](Lines lines) {
      lines.at(line - 1) = text;
      return join(lines);
    };
  };
  const auto append = [join](size_t line, std::string text) {
    return [join, line, text](Lines lines) {
      lines.at(line - 1) += text;
      return join(lines);
    };
  };
  std::vector<Case> cases = {
      {"the handle one past its field", "artist", "ART.VXA", append(2, "x"), 2},
      {"a rating of three characters", "artist", "ART.VXA", set(10, "ANSI        100"), 10},
      {"years one past their field", "coder", "ART.VXA", set(10, "       12345678901"), 10},
      {"a board name one past its field", "distribution", "DISTRO.VXA", append(9, "x"), 9},
      {"a phone line of two answers", "coder", "ART.VXA", set(6, "Data      555-1234"), 6},
      {"a phone line of one answer", "coder", "ART.VXA", set(6, "Data      5551234"), 6},
      {"a phone number's last part too long", "artist", "ART.VXA",
       set(7, "Voice     555-123-45678"), 7},
      {"thirteen dashes for a phone line", "distribution", "DISTRO.VXA",
       set(6, "Data   -------------"), 6},
      {"a label changed", "coder", "ART.VXA", set(2, "handle    Hex"), 2},
      {"a label-only line with text after it", "artist", "ART.VXA", append(9, "x"), 9},
      {"a broken separator", "artist", "ART.VXA", set(8, " " + std::string(29, '\xC4') + "-"), 8},
      {"a separator one short", "distribution", "DISTRO.VXA",
       set(23, " " + std::string(29, '\xC4')), 23},
      {"a coder's report sent as DISTRO.VXA", "coder", "DISTRO.VXA", join, 1},
      {"a distribution report sent as ART.VXA", "distribution", "ART.VXA", join, 1},
      {"a line too many", "coder", "ART.VXA",
       [join](Lines lines) {
         lines.push_back("");
         return join(lines);
       },
       39},
      {"bytes after the last line", "artist", "ART.VXA",
       [join](Lines lines) { return join(lines) + "x"; }, 40},
      {"the last line without CR LF", "artist", "ART.VXA",
       [join](Lines lines) {
         const std::string text = join(lines);
         return text.substr(0, text.size() - 2);
       },
       39},
      {"the last line missing", "distribution", "DISTRO.VXA",
       [join](Lines lines) {
         lines.pop_back();
         return join(lines);
       },
       38},
      {"lines ended by LF alone", "coder", "ART.VXA",
       [](Lines lines) {
         std::string text;
         for (const std::string& line : lines) text += line + "\n";
         return text;
       },
       1},
      {"a CR LF inside an answer", "artist", "ART.VXA", set(3, "Real Name Zoe\r\nDee"), 4},
      {"nothing", "artist", "ART.VXA", [](Lines) { return std::string(); }, 1},
  };
  // Each key the editor never stores, inside an answer that keeps its length.
  for (const int rejected : kRejected) {
    cases.push_back({"a rejected key in an answer", "coder", "ART.VXA",
                     [rejected, join](Lines lines) {
                       lines.at(4 - 1).back() = static_cast<char>(rejected);
                       return join(lines);
                     },
                     4});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = c.change(SplitLines(Written(c.form, true)));
    // Each case changes the bytes or the name appform wrote them under.
    const bool own_name = std::string(c.form) == "distribution"
                              ? c.file == std::string("DISTRO.VXA")
                              : c.file == std::string("ART.VXA");
    ASSERT_TRUE(body != Written(c.form, true) || !own_name);
    const inbox::ReportCheck check = inbox::CheckReport(c.file, body);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << check.message;
    EXPECT_TRUE(check.handle.empty() && check.form.empty());
  }
}

// The line numbers in that table are the layouts': the coder's 38 lines.
TEST(ReportCheck, LayoutsOfTheFormsAreTheirLineCounts) {
  EXPECT_EQ(SplitLines(Written("artist", false)).size(), kEmptyArtist.size());
  EXPECT_EQ(SplitLines(Written("coder", false)).size(), kEmptyCoder.size());
  EXPECT_EQ(SplitLines(Written("distribution", false)).size(), kEmptyDistribution.size());
}

TEST(ReportCheck, PhoneAnswersMayHoldDashesWhenSomeSplitFits) {
  struct Case {
    std::string phone;  // after "Data      "
    bool ok;
  } cases[] = {
      {"--", true},              // three empty answers
      {"555-123-4567", true},    //
      {"1-2-3-4444", true},      // "1-2", "3", "4444"
      {"12-345-6", true},        //
      {"----------", true},      // ten dashes: "---" "---" "--" or others
      {"------------", true},    // twelve: "---" "---" "----"
      {"-------------", false},  // thirteen: no split fits 3, 3 and 4
      {"1234-1-1", false},       // the first answer one too long
      {"1-1234-1", false},       // the second
      {"1-1-12345", false},      // the third
      {"555 123 4567", false},   // no dashes
      {"555-123", false},        // two answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    std::vector<std::string> lines = kEmptyArtist;
    lines[5] = "Data      " + c.phone;
    const inbox::ReportCheck check = inbox::CheckReport("ART.VXA", Lines(lines));
    EXPECT_EQ(check.ok, c.ok) << check.message;
    if (!c.ok) {
      EXPECT_EQ(check.message.rfind("line 6: ", 0), 0u) << check.message;
    }
  }
}

TEST(ReportCheck, AnyByteButTheRejectedKeysMayStandInAnAnswer) {
  for (int byte = 1; byte < 256; ++byte) {
    const bool rejected = std::find(kRejected.begin(), kRejected.end(), byte) != kRejected.end();
    const std::string handle = "a" + std::string(1, static_cast<char>(byte)) + "b";
    const inbox::ReportCheck check =
        inbox::CheckReport("ART.VXA", Report(kEmptyCoder, {{2, handle}}));
    EXPECT_EQ(check.ok, !rejected) << byte;
    if (check.ok) {
      EXPECT_EQ(check.handle, handle);
    }
  }
}

TEST(ReportCheck, AnswerFileNames) {
  for (const char* name : {"ART.VXA", "DISTRO.VXA"}) EXPECT_TRUE(inbox::IsAnswerFileName(name));
  for (const char* name : {"art.vxa", "CODER.VXA", "ART.VXA ", "", "../ART.VXA", "DISTRO"})
    EXPECT_FALSE(inbox::IsAnswerFileName(name)) << name;
}

}  // namespace
