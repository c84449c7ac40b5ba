#pragma once
// The programs' command line: they take no arguments, but answer --help and
// --version as any program does; anything else is refused with status 2.
#include <string>

struct ProgramInfo {
  const char* name;
  const char* summary;      // one line: what it is
  const char* description;  // a paragraph, `code` in backquotes
  const char* files;        // what it reads and writes
};

// The program named `name`, or nullptr.
const ProgramInfo* ProgramInfoOf(const char* name);
// intro and appform, then an entry whose name is nullptr.
extern const ProgramInfo kPrograms[];

// The package's version.
const char* VersionText();

// What --help prints: usage, then every setting with its values and default.
std::string HelpText(const char* program_name);

// Answers --help and --version (then exits 0) and refuses anything else
// (exit 2); with no arguments it returns.
void ReadCommandLine(const char* program_name, int argc, char** argv);

// `text` without its backquotes, for plain text.
std::string Plain(const char* text);
