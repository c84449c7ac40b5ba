#include "platform/frontends/front_ends.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void MachineStart(const char* program_name) {
  FrontEnd* front = nullptr;
  const char* choice = std::getenv("VPC_FRONTEND");
  if (choice != nullptr && *choice != '\0') {
    if (std::strcmp(choice, "window") == 0) {
      front = CreateWindowFrontEnd(program_name);
    } else if (std::strcmp(choice, "terminal") == 0) {
      front = CreateTerminalFrontEnd(program_name);
    } else if (std::strcmp(choice, "headless") == 0) {
      front = CreateHeadlessFrontEnd(program_name);
    } else {
      std::fprintf(stderr, "%s: VPC_FRONTEND must be window, terminal or headless, not \"%s\"\n",
                   program_name, choice);
      std::exit(2);
    }
    if (front == nullptr) {
      std::fprintf(stderr, "%s: the %s front end cannot start here\n", program_name, choice);
      std::exit(2);
    }
  } else {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display != nullptr && *display) || (wayland != nullptr && *wayland)) {
      front = CreateWindowFrontEnd(program_name);
    }
    if (front == nullptr && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
      front = CreateTerminalFrontEnd(program_name);
    }
    if (front == nullptr) front = CreateHeadlessFrontEnd(program_name);
  }
  if (const char* record = std::getenv("VPC_RECORD");
      record != nullptr && *record && std::strcmp(front->Name(), "headless") != 0) {
    std::fprintf(stderr,
                 "%s: only the headless front end records (VPC_RECORD); this run is not recorded\n",
                 program_name);
  }
  MachineStartWith(front, program_name);
}
