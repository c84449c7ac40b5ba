// The terminal front end: the emulated PC in an ANSI terminal, at a console,
// over SSH or as a door. The screen is drawn on the alternate screen
// (front_terminal_screen.h), keys come in raw mode (front_terminal_input.h).
//
// Output goes through a non-blocking descriptor of its own: a frame that the
// link has not taken yet holds back the next ones, which are then skipped and
// the screen caught up in one go, so a slow link never falls behind. A byte
// budget per second (VPC_TERMINAL_RATE) keeps the show's stream bounded.
//
// Whatever ends the program, the terminal gets its modes, colours, cursor and
// screen back: Shutdown on every MachineExit, handlers for the signals that
// end or stop a process, and a lost connection taken as a hang-up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/frontends/audio_sdl.h"
#include "platform/frontends/front_ends.h"
#include "platform/frontends/terminal_input.h"
#include "platform/frontends/terminal_screen.h"
#include "platform/keyboard.h"
#include "platform/vga.h"

namespace {

// What the signal handlers need, prepared before they are installed.
int TtyIn = STDIN_FILENO;
int TtyOut = STDOUT_FILENO;  // blocking: the restore must get through
termios SavedModes{};
volatile sig_atomic_t Active = 0;
volatile sig_atomic_t ResizePending = 0, ResumePending = 0;

// Alternate screen, no autowrap (the last cell may be written), cursor hidden.
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";
// CAN cancels a sequence cut short by the signal; then colours, cursor shape
// and visibility, autowrap, and the user's own screen.
constexpr char kRestoreSequence[] = "\x18\x1b[?2026l\x1b[0m\x1b[0 q\x1b[?25h\x1b[?7h\x1b[?1049l";

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction PreviousFault[std::size(kFaultSignals)];

// Async-signal-safe.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Async-signal-safe; does nothing when the terminal is not ours.
void RestoreTerminal() {
  if (!Active) return;
  Active = 0;
  const int saved_errno = errno;
  WriteAll(TtyOut, kRestoreSequence, sizeof kRestoreSequence - 1);
  tcsetattr(TtyIn, TCSANOW, &SavedModes);
  errno = saved_errno;
}

bool EnterTerminal() {
  termios raw = SavedModes;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(TtyIn, TCSANOW, &raw) != 0) return false;
  Active = 1;
  WriteAll(TtyOut, kEnterSequence, sizeof kEnterSequence - 1);
  return true;
}

// SIGTERM, SIGHUP, SIGINT, SIGQUIT: the terminal back, then the signal's own
// end (it is delivered again as the handler returns, now with the default action).
void OnEndSignal(int signal_number) {
  RestoreTerminal();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// A crash: the terminal back, then the fault recurs under the previous
// handler (the default one, or a sanitizer's report).
void OnFault(int signal_number) {
  RestoreTerminal();
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    if (kFaultSignals[i] == signal_number) sigaction(signal_number, &PreviousFault[i], nullptr);
  }
}

// Suspended: the terminal back, then stopped as the signal's default does.
// Whenever the program runs again (continued, or never stopped because its
// process group is orphaned) it takes the terminal anew.
void OnStop(int /*signal_number*/) {
  RestoreTerminal();
  ResumePending = 1;
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
}

void OnContinue(int /*signal_number*/) {
  ResumePending = 1;
}

void OnResize(int /*signal_number*/) {
  ResizePending = 1;
}

void Install(int signal_number, void (*handler)(int), struct sigaction* previous = nullptr) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, previous);
}

void AtProcessExit() {
  RestoreTerminal();
}

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Runs `call` with standard error silenced when it is the terminal: sound
// libraries complain there about missing cards, which would scribble over the screen.
template <typename Call>
auto Quietly(Call call) {
  if (!isatty(STDERR_FILENO)) return call();
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0) {
    if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    return call();
  }
  dup2(null, STDERR_FILENO);
  close(null);
  auto result = call();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return result;
}

ColourDepth ChosenDepth() {
  const char* choice = std::getenv("VPC_TERMINAL_COLOURS");
  if (choice != nullptr) {
    if (std::strcmp(choice, "16") == 0) return ColourDepth::k16;
    if (std::strcmp(choice, "256") == 0) return ColourDepth::k256;
    if (std::strcmp(choice, "24bit") == 0) return ColourDepth::kDirect;
  }
  return ColourDepthFromEnvironment(std::getenv("COLORTERM"), std::getenv("TERM"));
}

class TerminalFrontEnd final : public FrontEnd {
 public:
  bool Start() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    if (tcgetattr(TtyIn, &SavedModes) != 0) return false;
    start_us_ = MonotonicUs();
    const char* tty = ttyname(STDOUT_FILENO);
    out_fd_ = tty != nullptr ? open(tty, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (out_fd_ < 0) out_fd_ = dup(STDOUT_FILENO);  // blocking, paced by the budget alone
    screen_.SetDepth(ChosenDepth());
    const char* rate = std::getenv("VPC_TERMINAL_RATE");
    budget_.SetRate(rate != nullptr && *rate != '\0' ? std::strtoull(rate, nullptr, 10)
                                                     : kDefaultTerminalRate);
    pending_.reserve(1 << 20);
    // Our handlers stay in place when SDL starts for the sound.
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
    for (int s : kEndSignals) Install(s, OnEndSignal);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i)
      Install(kFaultSignals[i], OnFault, &PreviousFault[i]);
    Install(SIGTSTP, OnStop);
    Install(SIGCONT, OnContinue);
    Install(SIGWINCH, OnResize);
    std::atexit(AtProcessExit);
    if (!EnterTerminal()) return false;
    UpdateSize();
    return true;
  }

  const char* Name() const override { return "terminal"; }
  uint64_t NowUs() override { return MonotonicUs() - start_us_; }

  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    for (;;) {
      HandleSignals();
      const uint64_t now = NowUs();
      input_.Tick(now);
      if (wake_on_key && (KeyboardCount() > 0 || KeyboardBreakPending())) return;
      if (now >= until_us) return;
      const uint64_t deadline = std::min(until_us, input_.DeadlineUs());
      PollOnce(deadline > now ? deadline - now : 0);
    }
  }

  void OnRetrace() override {
    HandleSignals();
    if (screen_.TooSmall()) {
      WaitForRoom();
      return;
    }
    if (!FlushPending()) {  // the link has not taken the last frame yet: skip this one
      dirty_ = true;
      ++dropped_;
      return;
    }
    const uint32_t frames = MachineFrameCount();
    const bool blink = BlinkVisible(frames);
    if (!dirty_ && Vga.changes == last_changes_ && blink == last_blink_) return;
    if (!budget_.Allows(NowUs())) {
      dirty_ = true;
      ++dropped_;
      return;
    }
    Send(frames);
    last_changes_ = Vga.changes;
    last_blink_ = blink;
    dirty_ = false;
  }

  bool Behind() const override { return dirty_; }

  int AudioDeviceCount() override {
    return Quietly([] { return SdlAudioDeviceCount(); });
  }
  const char* AudioDeviceName(int index) override { return SdlAudioDeviceName(index); }
  bool AudioOpen(int index, int rate_hz) override {
    return Quietly([&] { return SdlAudioOpen(index, rate_hz); });
  }
  void AudioClose() override { SdlAudioClose(); }

  void Shutdown() override {
    SdlAudioClose();
    // What the link has not taken is dropped: the user's screen comes back anyway.
    pending_.clear();
    sent_ = 0;
    RestoreTerminal();
    if (std::getenv("VPC_VERBOSE") != nullptr) {
      std::fprintf(stderr, "terminal: %d x %d, %u frames drawn, %u dropped, %llu bytes\n",
                   screen_.Columns(), screen_.Rows(), drawn_, dropped_,
                   static_cast<unsigned long long>(bytes_));
    }
  }

 private:
  void Send(uint32_t frames) {
    pending_.clear();
    sent_ = 0;
    screen_.Compose(pending_, frames);
    if (pending_.empty()) return;
    budget_.Spend(pending_.size());
    bytes_ += pending_.size();
    ++drawn_;
    FlushPending();
  }

  // Sends what is pending as far as the link takes it; true when all is out.
  bool FlushPending() {
    if (!Active) return sent_ >= pending_.size();  // stopped: the terminal is the shell's
    while (sent_ < pending_.size()) {
      const ssize_t n = write(out_fd_, pending_.data() + sent_, pending_.size() - sent_);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
      } else {
        Hangup();
      }
    }
    return true;
  }

  // Waits up to `timeout_us` for input (and for room to send what is pending).
  void PollOnce(uint64_t timeout_us) {
    pollfd fds[2] = {{TtyIn, POLLIN, 0}, {out_fd_, POLLOUT, 0}};
    const nfds_t count = sent_ < pending_.size() ? 2 : 1;
    timespec timeout{static_cast<time_t>(timeout_us / 1'000'000),
                     static_cast<long>(timeout_us % 1'000'000) * 1000};
    if (ppoll(fds, count, &timeout, nullptr) <= 0) return;
    if (fds[0].revents & POLLIN) {
      ReadInput();
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      Hangup();
    }
    if (count == 2 && (fds[1].revents & POLLOUT)) FlushPending();
  }

  void ReadInput() {
    uint8_t buffer[4096];
    const ssize_t n = read(TtyIn, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) Hangup();
    if (n <= 0) return;
    const bool break_waiting = KeyboardBreakPending();
    const uint32_t breaks = input_.Breaks();
    input_.Feed(buffer, static_cast<size_t>(n), NowUs());
    // Ctrl-C again before the program took the first one: it is stuck, end it now.
    const uint32_t new_breaks = input_.Breaks() - breaks;
    if (new_breaks >= 2 || (new_breaks == 1 && break_waiting)) MachineExit(255);
  }

  // The terminal is gone: end as a hang-up ends a program.
  [[noreturn]] void Hangup() {
    RestoreTerminal();
    signal(SIGHUP, SIG_DFL);
    raise(SIGHUP);
    _exit(128 + SIGHUP);
  }

  void HandleSignals() {
    if (ResumePending) {
      ResumePending = 0;
      Install(SIGTSTP, OnStop);
      tcgetattr(TtyIn, &SavedModes);
      EnterTerminal();
      UpdateSize();
    }
    if (ResizePending) {
      ResizePending = 0;
      UpdateSize();
    }
  }

  void UpdateSize() {
    winsize size{};
    int columns = 80, rows = 25, cell_width = 0, cell_height = 0;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      columns = size.ws_col;
      rows = size.ws_row;
      if (size.ws_xpixel > 0 && size.ws_ypixel > 0) {
        cell_width = size.ws_xpixel / size.ws_col;
        cell_height = size.ws_ypixel / size.ws_row;
      }
    }
    screen_.Resize(columns, rows, cell_width, cell_height);
    pending_.clear();
    sent_ = 0;
    dirty_ = true;
  }

  // The screen does not fit: say so and hold the program until the terminal
  // is enlarged. Keys typed meanwhile are dropped (nothing could be seen),
  // but Ctrl-C still ends the program.
  void WaitForRoom() {
    uint16_t kept[256];
    int kept_count = 0;
    for (uint16_t key = 0; kept_count < 256 && KeyboardPop(key);) kept[kept_count++] = key;
    for (int i = 0; i < kept_count; ++i) KeyboardPush(kept[i]);
    Send(MachineFrameCount());
    while (screen_.TooSmall() && !KeyboardBreakPending()) {
      PollOnce(100'000);
      HandleSignals();
      input_.Tick(NowUs());
      if (sent_ >= pending_.size()) Send(MachineFrameCount());  // the message at the new size
    }
    if (!KeyboardBreakPending()) {
      KeyboardClear();
      for (int i = 0; i < kept_count; ++i) KeyboardPush(kept[i]);
    }
    dirty_ = true;
  }

  TerminalScreen screen_;
  TerminalInput input_;
  OutputBudget budget_;
  std::string pending_;
  size_t sent_ = 0;
  int out_fd_ = -1;
  uint64_t start_us_ = 0;
  bool dirty_ = true, last_blink_ = true;
  uint32_t last_changes_ = 0;
  uint32_t drawn_ = 0, dropped_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

FrontEnd* CreateTerminalFrontEnd(const char* /*program_name*/) {
  static TerminalFrontEnd* front = nullptr;
  if (front == nullptr) front = new TerminalFrontEnd();
  if (!front->Start()) return nullptr;
  return front;
}
