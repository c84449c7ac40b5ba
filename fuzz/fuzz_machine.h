#pragma once
// The virtual PC of a fuzz target: the headless front end's clock and screen,
// but silent (a bell would mix 200 ms of sound an input) and quiet (a program
// waiting for a key once the input is used up ends without the front end's
// line on standard error, which would be one line a run).
#include "platform/frontends/front_ends.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"

namespace fuzz {

inline constexpr int kOutOfKeys = 124;

class SilentFrontEnd final : public FrontEnd {
 public:
  explicit SilentFrontEnd(FrontEnd* inner) : inner_(inner) {}
  const char* Name() const override { return inner_->Name(); }
  uint64_t NowUs() override { return inner_->NowUs(); }
  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    if (wake_on_key && KeyboardCount() == 0 && !KeyboardBreakPending()) MachineExit(kOutOfKeys);
    inner_->WaitUntilUs(until_us, wake_on_key);
  }
  void PresentFrame(const ScreenView& screen) override { inner_->PresentFrame(screen); }
  void Shutdown() override { inner_->Shutdown(); }

 private:
  FrontEnd* inner_;
};

// Boots the PC once for the target; program ends go to `hook`.
inline void StartMachine(const char* name, MachineExitHook hook) {
  // No key script: keys come from the input. Virtual time may run on as
  // long as the input lasts.
  setenv("VPC_KEYS", "", 1);
  unsetenv("VPC_KEYS_FILE");
  setenv("VPC_LINGER_MS", "1000000000000", 1);
  static SilentFrontEnd front(CreateHeadlessFrontEnd(name));
  MachineStartWith(&front, name);
  if (hook != nullptr) SetMachineExitHook(hook);
}

}  // namespace fuzz
