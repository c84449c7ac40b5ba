#pragma once
// The programs' command line: they take no arguments, but answer --help and
// --version as any program does; anything else is refused with status 2.
#include <string>

#include "platform/program_info.h"

// The package's version.
const char* VersionText();

// What --help prints: usage, what the program is, then every setting with its
// values and default, then where its manual page is.
std::string HelpText(const ProgramInfo& program);

// Answers --help and --version (then exits 0) and refuses anything else
// (exit 2); with no arguments it returns.
void ReadCommandLine(const ProgramInfo& program, int argc, char** argv);

// `text` without its backquotes, for plain text.
std::string Plain(const char* text);
