#include "platform/settings/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings/settings.h"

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
      if (choice == nullptr) break;
      if (!text.empty()) text += '|';
      text += choice;
    }
    return text;
  }
  return Plain(info.values);
}

}  // namespace

std::string HelpText(const ProgramInfo& program) {
  std::string text = std::string("Usage: ") + program.name + " [--help | --version]\n";
  if (program.summary != nullptr)
    text += std::string(program.name) + ": " + program.summary + ".\n";
  text +=
      "\nIt takes no arguments. Settings come from the environment and are checked at start:\n"
      "a bad one stops the program with exit status 2.\n\n";
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingInfo& info = kSettings[i];
    text += std::string("  ") + info.name + "=" + ValuesOf(info) + "\n      " + Plain(info.help) +
            "; default: " + Plain(info.default_value) + "\n";
  }
  if (program.manual != nullptr)
    text += std::string("\nSee ") + program.manual + "(1) for the key script and more.\n";
  return text;
}

void ReadCommandLine(const ProgramInfo& program, int argc, char** argv) {
  const char* program_name = program.name;
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      version = true;
    } else {
      const bool option = argv[i][0] == '-' || argv[i][0] == '/';
      std::fprintf(stderr, "%s: %s %s\nTry '%s --help'.\n", program_name,
                   option ? "unknown option" : "takes no arguments, not", argv[i], program_name);
      std::exit(kBadSettingStatus);
    }
  }
  if (help) {
    std::fputs(HelpText(program).c_str(), stdout);
  } else if (version) {
    std::printf("%s (VeXA) %s\n", program_name, VersionText());
  } else {
    return;
  }
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}
