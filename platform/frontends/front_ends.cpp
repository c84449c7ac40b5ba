#include "platform/frontends/front_ends.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings/command_line.h"
#include "platform/settings/settings.h"

namespace {

constexpr int kNoFrontEnd = 2;

const char* Display(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

[[noreturn]] void Fail(const char* program_name, const char* why) {
  std::fprintf(stderr, "%s: %s\n", program_name, why);
  std::exit(kNoFrontEnd);
}

FrontEnd* Chosen(const char* program_name, const char* choice) {
  if (std::strcmp(choice, "window") == 0) {
    FrontEnd* front = CreateWindowFrontEnd(program_name);
    if (front == nullptr) {
      Fail(program_name,
           "no window: no display could be opened (DISPLAY or WAYLAND_DISPLAY must name a "
           "running X11 or Wayland server); VPC_FRONTEND=terminal shows the program in a "
           "terminal");
    }
    return front;
  }
  if (std::strcmp(choice, "terminal") == 0) {
    FrontEnd* front = CreateTerminalFrontEnd(program_name);
    if (front == nullptr) {
      Fail(program_name,
           "no terminal: the terminal front end needs a controlling terminal that is not "
           "TERM=dumb");
    }
    return front;
  }
  if (std::strcmp(choice, "headless") == 0) {
    FrontEnd* front = CreateHeadlessFrontEnd(program_name);
    if (front == nullptr) std::exit(kNoFrontEnd);  // it has said why
    return front;
  }
  std::abort();  // the settings' check knows no other
}

}  // namespace

void MachineStart(const char* program_name, int argc, char** argv) {
  ReadCommandLine(program_name, argc, argv);
  CheckSettings(program_name);
  FrontEnd* front = nullptr;
  if (const char* choice = SettingText(Setting::kFrontEnd); choice != nullptr) {
    front = Chosen(program_name, choice);
  } else {
    if (Display("DISPLAY") != nullptr || Display("WAYLAND_DISPLAY") != nullptr)
      front = CreateWindowFrontEnd(program_name);
    // The controlling terminal, even when standard output goes to a pipe or a file.
    if (front == nullptr) front = CreateTerminalFrontEnd(program_name);
    // Headless runs only on a key script: without one it could only wait.
    if (front == nullptr &&
        (SettingText(Setting::kKeys) != nullptr || SettingText(Setting::kKeysFile) != nullptr))
      front = CreateHeadlessFrontEnd(program_name);
    if (front == nullptr) {
      Fail(program_name,
           "no display and no terminal found. Run it in a terminal or on an X11 or Wayland "
           "display, or choose a front end with VPC_FRONTEND=window|terminal|headless; "
           "headless needs a key script in VPC_KEYS or VPC_KEYS_FILE (see the README)");
    }
  }
  if (SettingText(Setting::kRecord) != nullptr && std::strcmp(front->Name(), "headless") != 0) {
    std::fprintf(stderr,
                 "%s: only the headless front end records (VPC_RECORD); this run is not recorded\n",
                 program_name);
  }
  MachineStartWith(front, program_name);
}
