#pragma once
// Where a program's main hands over to the front ends: answers the command
// line (--help, --version) and checks the settings, picks a front end
// (VPC_FRONTEND, else a window when a display is available, else the
// terminal, else headless) and boots the PC with it (MachineStartWith,
// machine.h). Defined by front_ends.cpp natively and by web/web.cpp in the
// web edition.
void MachineStart(const char* program_name, int argc = 0, char** argv = nullptr);
