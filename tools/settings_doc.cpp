// Makes the documentation of the settings from their one table: a program's
// manual page, and the README's settings table (checked or brought up to date
// between its two marker lines).
//   settings_doc man PROGRAM OUT      the manual page PROGRAM.1
//   settings_doc readme-check README  status 1 when the README's table differs
//   settings_doc readme-update README writes the table into the README
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "appform/about.h"
#include "intro/about.h"
#include "platform/settings/command_line.h"
#include "platform/settings/key_script.h"
#include "platform/settings/settings.h"

namespace {

// WithTable finds both marker lines by exact text, so a change here must be made in the README
// too, or the readme commands end with status 2. The markers are HTML comments, which a rendered
// README does not show.
constexpr const char* kTableStart =
    "<!-- The settings table, made from platform/settings/settings.cpp by tools/settings_doc -->";
constexpr const char* kTableEnd = "<!-- The end of the settings table -->";

// Text for roff: backslashes, quotes and a leading dot escaped, `code` in
// bold with its hyphens as hyphens a reader can type.
std::string Roff(const std::string& text) {
  // Works in one pass, with `code` as the only state: each backtick flips it and switches the
  // font. For example, `--help` in backticks becomes \fB\-\-help\fR, while a hyphen outside
  // backticks is copied as it stands. An unpaired backtick would leave the text after it in bold.
  std::string out;
  bool code = false;
  for (char c : text) {
    if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '"') {
      out += "\\(dq";
    } else if (c == '-' && code) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // roff takes a line that starts with a dot or an apostrophe as a request and would not print it.
  // The zero-width \& in front makes it plain text. The test looks at the output, so text that
  // opens with a backtick already starts with \fB and needs nothing.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Upper(const char* text) {
  std::string out = text;
  // toupper is defined only for unsigned char values and EOF, so a plain char that may be negative
  // is cast first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Joins the choices of a setting, each wrapped in `before` and `after`, with `between` from the
// second one on. The caller supplies the markup, which lets the manual page and the README share
// this: choices a and b with a backtick, a comma and blank, and a backtick give `a`, `b`. The
// result is empty when there are no choices.
std::string Choices(const SettingInfo& info, const char* before, const char* between,
                    const char* after) {
  std::string text;
  for (const char* choice : info.choices) {
    // A null entry ends the list early, so a setting may fill only part of its array.
    if (choice == nullptr) break;
    if (!text.empty()) text += between;
    text += std::string(before) + choice + after;
  }
  return text;
}

// The page of a program as installed: vexa-NAME, the name of the command.
std::string ManPage(const ProgramInfo& program) {
  std::ostringstream m;
  const std::string name = std::string("vexa-") + program.name;
  const std::string other = std::strcmp(program.name, "intro") == 0 ? "vexa-appform" : "vexa-intro";
  // The empty third argument of .TH is the date. With no date in it, the page depends only on the
  // program, the version and the tables, and the same inputs give the same bytes.
  m << ".TH " << Upper(name.c_str()) << " 1 \"\" \"VeXA " << VersionText()
    << "\" \"VeXA recruiting package\"\n"
    << ".SH NAME\n"
    << name << " \\- " << Roff(program.summary) << "\n"
    << ".SH SYNOPSIS\n"
    << ".B " << name << "\n"
    << "[\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR]\n"
    << ".SH DESCRIPTION\n"
    << Roff(program.description) << "\n"
    << ".PP\n"
    << "The package installs the program as \\fB" << name
    << "\\fR; a build of the source leaves it in its \\fBdist/\\fR folder as \\fB" << program.name
    << "\\fR, the same program.\n"
    << ".PP\n"
    << "The program runs on a small virtual PC of its own and shows it in a window when an X11 "
       "or Wayland display answers, else in the terminal it runs in (or on a door's socket), "
       "else headless when a key script is set; \\fBVPC_FRONTEND\\fR chooses.\n"
    << ".SH OPTIONS\n"
    << ".TP\n.B \\-\\-help\nPrints the usage and every setting with its values and default, "
       "and exits.\n"
    << ".TP\n.B \\-\\-version\nPrints the version and exits.\n"
    << ".PP\nThe program takes no other option and no argument: anything else is refused with "
       "exit status 2.\n"
    << ".SH ENVIRONMENT\n"
    << "The settings are environment variables, all checked at start: a bad value stops the "
       "program before it shows anything, with a message naming the setting and what it takes, "
       "and exit status 2. An empty value counts as unset.\n";
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& info = kSettings[i];
    m << ".TP\n\\fB" << info.name << "\\fR=";
    // The choices go out without Roff, since the font changes passed here are already roff and
    // escaping would print their backslashes. The last choice is left in italics, and the \fR
    // after the call ends that.
    if (info.kind == SettingKind::kChoice) {
      m << Choices(info, "\\fI", "\\fR|\\fI", "") << "\\fR\n";
    } else {
      m << Roff(info.values) << "\n";
    }
    // The full stop after the help and the one after the default are added here, so the texts in
    // the table should not end with their own.
    m << Roff(info.help) << ". Default: " << Roff(info.default_value) << ".\n";
  }
  m << ".SH KEY SCRIPT\n"
    << "The headless front end types the keys of the script in \\fBVPC_KEYS\\fR, or in the file "
       "\\fBVPC_KEYS_FILE\\fR names, in virtual time: time passes only while the program waits, "
       "so a run is fast and the same every time. The items are separated by blanks; words are "
       "taken in any case.\n";
  for (const KeyScriptItemHelp& item : KeyScriptHelp()) {
    m << ".TP\n.B " << Roff(item.item) << "\n" << Roff(item.meaning) << "\n";
  }
  m << ".PP\n"
    << "An item with a bad number or an unknown word stops the program at start with a message "
       "naming the item, and exit status 2. A program still waiting for a key when the script "
       "has ended, or still running \\fBVPC_LINGER_MS\\fR after it, is stopped with exit status "
       "124.\n"
    << ".PP\nFor example:\n.PP\n.nf\n"
    << "VPC_FRONTEND=headless VPC_KEYS='p wait:3000 snap:show.png x wait:2000 y' vexa-intro\n"
    << ".fi\n"
    << ".SH FILES\n"
    << Roff(program.files) << "\n"
    << ".SH EXIT STATUS\n"
    << ".TP\n.B 0\nThe program ended as it does.\n"
    << ".TP\n.B 2\nA bad option or setting, or no front end could start.\n"
    << ".TP\n.B 124\nHeadless: the key script ended while the program waits or runs on.\n"
    << ".TP\n.B 255\nCtrl+Break, or the window closed.\n";
  if (std::strcmp(program.name, "appform") == 0) {
    m << ".PP\nA run-time error (a file that cannot be written) ends appform with its number: "
         "5, access denied; 101, disk write error.\n";
  }
  // .BR sets its arguments in bold and roman by turns and joins them without a blank, which gives
  // a bold name followed directly by a roman (1).
  m << ".SH SEE ALSO\n.BR " << other << " (1),\n.BR vexa-inbox (1)\n";
  return m.str();
}

// A bare | would end the cell in a Markdown table and shift the columns after it, so a|b is
// written as a\|b.
std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

// Builds the header and one row for each setting, in the order of kSettings. Backticks in the
// texts stay as they are, because Markdown reads them as code; Roff turns the same marks into bold
// for the manual page. The last row ends with a newline, so the end marker that WithTable puts
// after it starts a line of its own.
std::string ReadmeTable() {
  std::string t = "| name | values | default | meaning |\n|---|---|---|---|\n";
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& info = kSettings[i];
    const std::string values =
        info.kind == SettingKind::kChoice ? Choices(info, "`", ", ", "`") : info.values;
    t += std::string("| `") + info.name + "` | " + Cell(values) + " | " + Cell(info.default_value) +
         " | " + Cell(info.help) + " |\n";
  }
  return t;
}

// Reads in binary so that line ends arrive unchanged, which the byte comparison in Readme relies
// on. An empty file counts as read and gives an empty text; false means only that the file could
// not be opened.
bool ReadFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The README with its table between the markers made anew; false without the markers.
bool WithTable(const std::string& readme, std::string& updated) {
  const size_t start = readme.find(kTableStart);
  const size_t end = readme.find(kTableEnd);
  if (start == std::string::npos || end == std::string::npos || end < start) return false;
  // The table starts after the newline that ends the start marker's line, so that line is kept
  // whole. All from there up to the end marker is replaced, including anything written by hand.
  const size_t body = readme.find('\n', start) + 1;
  updated = readme.substr(0, body) + ReadmeTable() + readme.substr(end);
  return true;
}

// Returns the exit status: 0 when the README agrees or was updated, 1 when a check finds a
// difference, 2 when the file cannot be read, lacks the markers or fails to be written. The
// comparison is byte for byte, so a table with CRLF line ends differs from the generated one,
// which uses LF.
int Readme(const char* self, const char* path, bool update) {
  std::string readme, updated;
  if (!ReadFile(path, readme)) {
    std::fprintf(stderr, "settings_doc: cannot read %s\n", path);
    return 2;
  }
  if (!WithTable(readme, updated)) {
    std::fprintf(stderr, "settings_doc: %s has no settings table between the lines\n%s\n%s\n", path,
                 kTableStart, kTableEnd);
    return 2;
  }
  if (update) {
    // An up-to-date README is not opened for writing, which keeps its modification time. Otherwise
    // the whole text is already in memory before the file is truncated.
    if (updated == readme) return 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << updated;
    return out ? 0 : 2;
  }
  if (updated == readme) return 0;
  std::fprintf(stderr,
               "%s: the settings table differs from the one the programs check "
               "(platform/settings/settings.cpp).\nMake it anew with:\n  %s readme-update %s\n"
               "It should read:\n%s",
               path, self, path, ReadmeTable().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "man") == 0) {
    const ProgramInfo* program = nullptr;
    // PROGRAM is the bare name from the program's info, to which ManPage adds the vexa- prefix. An
    // unknown name returns before OUT is opened, so an existing page is not truncated.
    for (const ProgramInfo* info : {&kIntroInfo, &kAppformInfo})
      if (std::strcmp(info->name, argv[2]) == 0) program = info;
    if (program == nullptr) {
      std::fprintf(stderr, "settings_doc: no program %s\n", argv[2]);
      return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << ManPage(*program);
    return out ? 0 : 2;
  }
  if (argc == 3 && std::strcmp(argv[1], "readme-check") == 0)
    return Readme(argv[0], argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "readme-update") == 0)
    return Readme(argv[0], argv[2], true);
  std::fprintf(
      stderr, "usage: settings_doc man PROGRAM OUT | readme-check README | readme-update README\n");
  return 2;
}
