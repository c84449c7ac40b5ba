/*
 * Answers the command line from two tables: the program texts below and the settings table, which
 * gives names, values, help and defaults. ReadCommandLine looks through the arguments, prints what
 * HelpText or VersionText returns and ends the process; it comes back only when there were no
 * arguments. HelpText finds its program by name, and Plain takes the backquotes out of the
 * settings' texts.
 */
#include "platform/settings/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings/settings.h"

// The entry of null pointers ends the search in ProgramInfoOf, so it must stay last. HelpText
// prints a summary as it stands, without Plain, so a backquote there would show.
const ProgramInfo kPrograms[] = {
    {"intro", "the VeXA recruiting show: a picture, a scroller and music",
     "A demo show on the virtual PC. In the music menu press the letter of a sound output, or "
     "`p` for no sound; then any key ends the show, and another the end screen. Ctrl+Break "
     "(Ctrl+Pause), closing the window, or one Ctrl-C in a terminal end it at once.",
     "Reads `intro1.da1` (the music), `intro1.da2` (the picture) and `intro1.da3` (the end "
     "screen)."},
    {"appform", "the VeXA application form generator",
     "A text-mode application form on the virtual PC. Up, Down and Enter choose in the menu; in "
     "a form, type, move with the arrows or Enter and erase with Backspace; Escape writes the "
     "answer file and goes back to the menu, and \"Exit to DOS\" ends the program. Ctrl+Break "
     "(Ctrl+Pause), closing the window, or one Ctrl-C in a terminal end it at once.",
     "Writes the answer files `ART.VXA` and `DISTRO.VXA` in the current folder, in code page 437 "
     "with CR LF line ends (`iconv -f cp437` reads them)."},
    {nullptr, nullptr, nullptr, nullptr},
};

// The match is exact, case included; an unknown name gives nullptr.
const ProgramInfo* ProgramInfoOf(const char* name) {
  for (const ProgramInfo* p = kPrograms; p->name != nullptr; ++p) {
    if (std::strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

const char* VersionText() {
  return VEXA_VERSION;
}

std::string Plain(const char* text) {
  std::string plain;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '`') plain += *c;
  }
  return plain;
}

namespace {

// The values of a setting in a line: its choices, or the table's words.
std::string ValuesOf(const SettingInfo& info) {
  if (info.kind == SettingKind::kChoice) {
    std::string text;
    for (const char* choice : info.choices) {
      // A null choice ends a list shorter than the array. Choices "a" and "b" come out as "a|b".
      if (choice == nullptr) break;
      if (!text.empty()) text += '|';
      text += choice;
    }
    return text;
  }
  return Plain(info.values);
}

}  // namespace

std::string HelpText(const char* program_name) {
  const ProgramInfo* program = ProgramInfoOf(program_name);
  std::string text = std::string("Usage: ") + program_name + " [--help | --version]\n";
  // An unknown program still gets its usage line and the settings, only without a summary.
  if (program != nullptr) text += std::string(program_name) + ": " + program->summary + ".\n";
  text +=
      "\nIt takes no arguments. Settings come from the environment and are checked at start:\n"
      "a bad one stops the program with exit status 2.\n\n";
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& info = kSettings[i];
    text += std::string("  ") + info.name + "=" + ValuesOf(info) + "\n      " + Plain(info.help) +
            "; default: " + Plain(info.default_value) + "\n";
  }
  text += std::string("\nSee ") + program_name + "(1) for the key script and more.\n";
  return text;
}

void ReadCommandLine(const char* program_name, int argc, char** argv) {
  bool help = false, version = false;
  // Nothing is printed until every argument has been seen, so "--help x" is refused with the
  // bad-setting status and shows no help.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      version = true;
    } else {
      // This picks only the wording: "/?" is an unknown option, "x" or an empty argument is one
      // not taken.
      const bool option = argv[i][0] == '-' || argv[i][0] == '/';
      std::fprintf(stderr, "%s: %s %s\nTry '%s --help'.\n", program_name,
                   option ? "unknown option" : "takes no arguments, not", argv[i], program_name);
      std::exit(kBadSettingStatus);
    }
  }
  // Help wins when both were asked for.
  if (help) {
    std::fputs(HelpText(program_name).c_str(), stdout);
  } else if (version) {
    std::printf("%s (VeXA) %s\n", program_name, VersionText());
  } else {
    return;
  }
  // Output is buffered, so a failed write may show only at the flush; status 1 reports it.
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}
