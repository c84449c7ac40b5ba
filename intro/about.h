#pragma once
// What intro says of itself: --help, its manual page.
#include "platform/program_info.h"

extern const ProgramInfo kIntroInfo;
