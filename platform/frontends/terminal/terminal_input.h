#pragma once
// Keys from a terminal in raw mode: the escape sequences that xterm, VT220,
// the Linux console, rxvt, tmux and screen send, UTF-8 text as code page 437,
// and control characters, turned into BIOS key words in the keyboard buffer.
// Ctrl-C is Ctrl-Break.
#include <cstddef>
#include <cstdint>

class TelnetOptions;

class TerminalInput {
 public:
  // How long a lone ESC (or an unfinished sequence) waits for its next byte
  // before it counts as the Escape key. Sequences split over a slow link
  // arrive within this time.
  static constexpr uint64_t kEscapeTimeoutUs = 60'000;

  // A telnet subnegotiation longer than this is no option's: it is dropped and
  // what follows is read as data. A command still unfinished after
  // kTelnetTimeoutUs is dropped too (a client sends each in one go): whatever
  // came before, keys typed a moment later are keys. The wait is longer than
  // a key sequence's, so that a loaded machine's pause in the middle of a
  // stream never ends a command early and types its bytes.
  static constexpr uint16_t kMaxSubnegotiation = 1024;
  static constexpr uint64_t kTelnetTimeoutUs = 500'000;
  // A sequence longer than this is no key's: it is dropped whole.
  static constexpr size_t kMaxSequence = 64;
  // A CSI sequence keeps its first four parameters; the rest are ignored.
  static constexpr int kMaxParameters = 4;

  // Bytes from 80h up are code page 437 characters rather than UTF-8 (BBS terminals).
  void SetCp437(bool cp437) { cp437_ = cp437; }
  // The bytes come over a telnet connection: its commands (IAC ...) are
  // skipped, IAC IAC is the byte FFh, and CR NUL or CR LF is one Enter.
  void SetTelnet(bool telnet) { telnet_ = telnet; }
  // Where the telnet option commands (WILL, WONT, DO, DONT) go to be answered;
  // without one they are only skipped.
  void SetTelnetOptions(TelnetOptions* options) { telnet_options_ = options; }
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
  // Whether a byte of a telnet stream is data for the keyboard.
  bool TelnetData(uint8_t b);
  // Inside a telnet command or subnegotiation, which ends at the timeout too.
  bool InTelnetCommand() const;
  void EndLateTelnetCommand(uint64_t now_us);

  uint8_t pending_[kMaxSequence] = {};
  size_t count_ = 0;
  bool skipping_ = false;  // the rest of a sequence too long to keep
  uint16_t sub_length_ = 0;
  uint64_t since_us_ = 0;
  uint32_t breaks_ = 0;
  bool cp437_ = false, telnet_ = false;
  enum class Telnet : uint8_t { kData, kCommand, kOption, kSub, kSubCommand, kAfterCr };
  Telnet telnet_state_ = Telnet::kData;
  uint8_t telnet_verb_ = 0;
  TelnetOptions* telnet_options_ = nullptr;
};
