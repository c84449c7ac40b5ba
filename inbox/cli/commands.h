#pragma once
// The sysop's commands on the database: each takes its parsed words and
// gives the exit status (0 done, 1 failed); a wrong command line throws
// UsageError.
#include "inbox/cli/options.h"

namespace inbox::cli {

inline constexpr int kOk = 0, kFailed = 1, kUsage = 2;
inline constexpr char kDefaultDatabase[] = "sqlite:inbox.db";

int Passwd(const Words& words);
int List(const Words& words);
int Show(const Words& words);
int Export(const Words& words);
int Delete(const Words& words);
int Import(const Words& words);

}  // namespace inbox::cli
