// The terminal front end. Placeholder until it is written: it never starts,
// so the automatic choice falls through to the headless front end.
#include "platform/front_ends.h"

FrontEnd* CreateTerminalFrontEnd(const char* /*program_name*/) { return nullptr; }
