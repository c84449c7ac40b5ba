/*
 * Starts one machine per process, its exit hook unwinding to the caller by exception.
 */
#include "tests/support/test_machine.h"

#include "platform/frontends/front_ends.h"
#include "platform/hardware/machine.h"

namespace {
[[noreturn]] void ThrowExit(int code) {
  throw ProgramExit{code};
}
}  // namespace

void StartTestMachine() {
  static bool started = false;
  if (started) return;
  // Set before starting, so a start that throws is not retried.
  started = true;
  MachineStartWith(CreateHeadlessFrontEnd("test"), "test");
  SetMachineExitHook(ThrowExit);
}
