#pragma once
// The front ends of the emulated PC. Each returns nullptr when it cannot start.
#include "platform/hardware/machine.h"

FrontEnd* CreateWindowFrontEnd(const char* program_name);
FrontEnd* CreateTerminalFrontEnd(const char* program_name);
FrontEnd* CreateHeadlessFrontEnd(const char* program_name);
