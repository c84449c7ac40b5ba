#pragma once
// What the services beside the PC (the inbox sender is one) do when a run
// starts and what they settle when it ends, as a table in the style of the
// front ends': each service registers its hook from a static initialiser, and
// the hooks run in the order of `order`, then of registration. The one place
// that ends a program on a signal or a hang-up is MachineEndBySignal; a
// normal end (MachineExit) runs AtMachineExit and AfterMachineShutdown, which
// a service's start may register.
#include "platform/program_info.h"

struct MachineHook {
  const char* name;
  int order;  // lower runs first
  // Once the settings are checked, before a front end starts; nullptr: none.
  void (*start)(const ProgramInfo& program);
  // The program ends by a signal or a hang-up, the screen given back:
  // async-signal-safe, bounded in time; nullptr: nothing to settle.
  void (*settle)();
};

inline constexpr int kMaxMachineHooks = 8;

// Adds `hook` to the table (beyond kMaxMachineHooks it aborts); returns true,
// for the static initialiser that calls it.
bool RegisterMachineHook(const MachineHook& hook);
// Every hook's start, in order.
void StartMachineHooks(const ProgramInfo& program);
// Every hook's settle, in order, then the process ends as `signal_number`
// ends it (its default action, else exit status 128 + the number).
// Async-signal-safe.
[[noreturn]] void MachineEndBySignal(int signal_number);
