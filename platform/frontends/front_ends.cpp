#include "platform/frontends/front_ends.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/frontends/start.h"
#include "platform/hardware/machine_hooks.h"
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

bool HasDisplay() {
  return Display("DISPLAY") != nullptr || Display("WAYLAND_DISPLAY") != nullptr;
}
// The controlling terminal, even when standard output goes to a pipe or a file.
bool Always() {
  return true;
}
// Headless runs only on a key script: without one it could only wait.
bool HasKeyScript() {
  return SettingText(Setting::kKeys) != nullptr || SettingText(Setting::kKeysFile) != nullptr;
}

// The front ends, in the order they are tried when none is chosen: the first
// that starts is used.
struct FrontEndModule {
  const char* name;
  FrontEnd* (*create)(const char* program_name);
  bool (*tried_unchosen)();  // whether to try it when VPC_FRONTEND is not set
  const char* why_not;       // when chosen and it cannot start; nullptr: it says why itself
};
constexpr FrontEndModule kFrontEnds[] = {
    {"window", CreateWindowFrontEnd, HasDisplay,
     "no window: no display could be opened (DISPLAY or WAYLAND_DISPLAY must name a running X11 "
     "or Wayland server); VPC_FRONTEND=terminal shows the program in a terminal"},
    {"terminal", CreateTerminalFrontEnd, Always,
     "no terminal: the terminal front end needs a controlling terminal that is not TERM=dumb"},
    {"headless", CreateHeadlessFrontEnd, HasKeyScript, nullptr},
};

FrontEnd* Chosen(const char* program_name, const char* choice) {
  for (const FrontEndModule& module : kFrontEnds) {
    if (std::strcmp(choice, module.name) != 0) continue;
    FrontEnd* front = module.create(program_name);
    if (front != nullptr) return front;
    if (module.why_not != nullptr) Fail(program_name, module.why_not);
    std::exit(kNoFrontEnd);
  }
  std::abort();  // the settings' check lets no other name through
}

FrontEnd* FirstThatStarts(const char* program_name) {
  for (const FrontEndModule& module : kFrontEnds) {
    if (!module.tried_unchosen()) continue;
    if (FrontEnd* front = module.create(program_name); front != nullptr) return front;
  }
  Fail(program_name,
       "no display and no terminal found. Run it in a terminal or on an X11 or Wayland "
       "display, or choose a front end with VPC_FRONTEND=window|terminal|headless; "
       "headless needs a key script in VPC_KEYS or VPC_KEYS_FILE (see the README)");
}

}  // namespace

void MachineStart(const ProgramInfo& program, int argc, char** argv) {
  const char* program_name = program.name;
  ReadCommandLine(program, argc, argv);
  CheckSettings(program_name);
  StartMachineHooks(program);
  const char* choice = SettingText(Setting::kFrontEnd);
  FrontEnd* front =
      choice != nullptr ? Chosen(program_name, choice) : FirstThatStarts(program_name);
  if (SettingText(Setting::kRecord) != nullptr && std::strcmp(front->Name(), "headless") != 0) {
    std::fprintf(stderr,
                 "%s: only the headless front end records (VPC_RECORD); this run is not recorded\n",
                 program_name);
  }
  MachineStartWith(front, program_name);
}
