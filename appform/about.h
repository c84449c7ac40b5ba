#pragma once
// What appform says of itself: --help, its manual page, its answer files.
#include "platform/program_info.h"

extern const ProgramInfo kAppformInfo;
