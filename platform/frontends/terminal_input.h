#pragma once
// Keys from a terminal in raw mode: the escape sequences that xterm, VT220,
// the Linux console, rxvt, tmux and screen send, UTF-8 text as code page 437,
// and control characters, turned into BIOS key words in the keyboard buffer.
// Ctrl-C is Ctrl-Break.
#include <cstddef>
#include <cstdint>

class TerminalInput {
 public:
  // How long a lone ESC (or an unfinished sequence) waits for its next byte
  // before it counts as the Escape key. Sequences split over a slow link
  // arrive within this time.
  static constexpr uint64_t kEscapeTimeoutUs = 60'000;

  // Takes bytes read from the terminal at `now_us`.
  void Feed(const uint8_t* bytes, size_t count, uint64_t now_us);
  // Completes what waits once its time is up.
  void Tick(uint64_t now_us);
  // When Tick has something to complete; UINT64_MAX when nothing waits.
  uint64_t DeadlineUs() const;
  // Ctrl-C presses so far.
  uint32_t Breaks() const { return breaks_; }

 private:
  // Parses one key at pending_[0]: bytes used, or 0 when more must come first.
  size_t ParseOne(bool complete);
  size_t ParseCsi();
  size_t ParseSs3(bool complete);
  void Drain(bool complete);

  uint8_t pending_[64] = {};
  size_t count_ = 0;
  uint64_t since_us_ = 0;
  uint32_t breaks_ = 0;
};
