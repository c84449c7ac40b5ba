/*
 * Keeps a fixed table of hooks sorted as they register, so that start and a signal's end walk it
 * front to back.
 */
#include "platform/hardware/machine_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Filled by static initialisers, before main; read only after.
MachineHook Hooks[kMaxMachineHooks];
int HookCount = 0;

}  // namespace

bool RegisterMachineHook(const MachineHook& hook) {
  if (HookCount == kMaxMachineHooks) std::abort();
  int at = HookCount++;
  // Equal orders stay put: with 1 and 3 held, a new 1 lands between them.
  for (; at > 0 && Hooks[at - 1].order > hook.order; --at) Hooks[at] = Hooks[at - 1];
  Hooks[at] = hook;
  return true;
}

void StartMachineHooks(const ProgramInfo& program) {
  for (int i = 0; i < HookCount; ++i)
    if (Hooks[i].start != nullptr) Hooks[i].start(program);
}

void MachineEndBySignal(int signal_number) {
  for (int i = 0; i < HookCount; ++i)
    if (Hooks[i].settle != nullptr) Hooks[i].settle();
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  // A signal is blocked while its handler runs; still blocked, raise would leave it pending.
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}
