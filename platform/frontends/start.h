#pragma once
// Where a program's main hands over to the front ends: answers the command
// line (--help, --version) and checks the settings, picks a front end
// (VPC_FRONTEND, else a window when a display is available, else the
// terminal, else headless) and boots the PC with it (MachineStartWith,
// machine.h), with the machine hooks started (machine_hooks.h). Defined by
// front_ends.cpp natively and by web/web.cpp in the web edition.
#include "platform/program_info.h"

void MachineStart(const ProgramInfo& program, int argc = 0, char** argv = nullptr);
