// The terminal front end: the emulated PC in an ANSI terminal, at a console,
// over SSH or as a door. The screen is drawn on the alternate screen
// (terminal_screen.h), keys come in raw mode (terminal_input.h).
//
// Output goes through a non-blocking descriptor of its own: a frame that the
// link has not taken yet holds back the next ones, which are then skipped and
// the screen caught up in one go, so a slow link never falls behind. A byte
// budget per second (VPC_TERMINAL_RATE) keeps the show's stream bounded.
//
// Whatever ends the program, the terminal gets its modes, colours, cursor and
// screen back: Shutdown on every MachineExit, handlers for every signal that
// ends or stops a process, and a lost connection taken as a hang-up.
//
// The terminal is the controlling one (/dev/tty) when standard input or output
// goes elsewhere. What the program writes to standard error while it owns the
// terminal would be drawn into the picture and lost with the alternate
// screen: it is kept and written out once the user's screen is back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/frontends/front_ends.h"
#include "platform/frontends/shared/audio_sdl.h"
#include "platform/frontends/shared/end_watch.h"
#include "platform/frontends/shared/stats_file.h"
#include "platform/frontends/terminal/link_pacing.h"
#include "platform/frontends/terminal/telnet_options.h"
#include "platform/frontends/terminal/terminal_input.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine_hooks.h"
#include "platform/settings/settings.h"

namespace {

// What the signal handlers need, prepared before they are installed.
int TtyIn = STDIN_FILENO;
int TtyOut = STDOUT_FILENO;  // blocking: the restore gets through a link that takes bytes
termios SavedModes{};
volatile sig_atomic_t Active = 0;
// Standard error while the terminal is ours: a memory file, and the real one.
int HeldErrors = -1, RealErrors = -1;
volatile sig_atomic_t ErrorsHeld = 0;
volatile sig_atomic_t ResizePending = 0, ResumePending = 0;

// Alternate screen, no autowrap (the last cell may be written), cursor hidden.
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J";
// CAN cancels a sequence cut short by the signal; then colours, cursor shape
// and visibility, autowrap, and the user's own screen.
constexpr char kRestoreSequence[] = "\x18\x1b[?2026l\x1b[0m\x1b[0 q\x1b[?25h\x1b[?7h\x1b[?1049l";
// ANSI-BBS has no alternate screen and no modes to set: the screen is
// cleared, and at the end the colours are reset and the last frame stays, as
// a DOS door leaves it for the board to draw over.
constexpr char kBbsEnterSequence[] = "\x1b[0m\x1b[2J";
constexpr char kBbsRestoreSequence[] = "\x1b[0m";
const char* EnterBytes = kEnterSequence;
const char* RestoreBytes = kRestoreSequence;
// A socket (a door's connection) has no terminal modes.
bool HasModes = true;

// Every signal whose default action ends the process, but SIGXFSZ, which the
// machine ignores (a too-large file is a failed write), and the faults.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP,    SIGINT,  SIGQUIT,  SIGUSR1, SIGUSR2,
                               SIGALRM, SIGPIPE,   SIGPOLL, SIGPROF,  SIGSYS,  SIGTRAP,
                               SIGXCPU, SIGVTALRM, SIGPWR,  SIGSTKFLT};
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

// Writes to the terminal or the connection as long as it takes bytes: a link
// that takes none for this long (a caller who no longer reads, a terminal
// held still) is left, so that it cannot hold the program from ending.
// A slow link that keeps taking bytes gets them all. Async-signal-safe.
constexpr int kStalledLinkMs = 1000;

void WriteToLink(const char* data, size_t size) {
  while (size > 0) {
    pollfd p{TtyOut, POLLOUT, 0};
    const int ready = poll(&p, 1, kStalledLinkMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLOUT)) return;
    const ssize_t n = write(TtyOut, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Standard error into the memory file, from its start.
void HoldErrors() {
  if (HeldErrors < 0 || ErrorsHeld) return;
  std::fflush(stderr);
  ftruncate(HeldErrors, 0);
  lseek(HeldErrors, 0, SEEK_SET);
  dup2(HeldErrors, STDERR_FILENO);
  ErrorsHeld = 1;
}

// The real standard error back, and what was held written to it. Async-signal-safe.
void ReleaseErrors() {
  if (!ErrorsHeld) return;
  ErrorsHeld = 0;
  dup2(RealErrors, STDERR_FILENO);
  char buffer[1024];
  for (off_t at = 0;;) {
    const ssize_t n = pread(HeldErrors, buffer, sizeof buffer, at);
    if (n <= 0) break;
    WriteAll(STDERR_FILENO, buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Async-signal-safe; does nothing when the terminal is not ours.
void RestoreTerminal() {
  if (!Active) return;
  Active = 0;
  const int saved_errno = errno;
  WriteToLink(RestoreBytes, std::strlen(RestoreBytes));
  if (HasModes) tcsetattr(TtyIn, TCSANOW, &SavedModes);
  ReleaseErrors();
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
  if (HasModes && tcsetattr(TtyIn, TCSANOW, &raw) != 0) return false;
  Active = 1;
  HoldErrors();
  WriteToLink(EnterBytes, std::strlen(EnterBytes));
  return true;
}

// SIGTERM, SIGHUP, SIGINT, SIGQUIT: the terminal back, then the machine's
// end by a signal (what the services settle, then the signal's own end).
void OnEndSignal(int signal_number) {
  RestoreTerminal();
  MachineEndBySignal(signal_number);
}

// A crash: the terminal back, then the fault recurs under the previous
// handler (the default one, or a sanitizer's report). Sent from outside
// (kill, raise, abort) nothing would recur: it is raised again to end the process.
void OnFault(int signal_number, siginfo_t* info, void* /*context*/) {
  RestoreTerminal();
  if (info == nullptr || info->si_code <= 0) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    return;
  }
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

void Install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void AtProcessExit() {
  RestoreTerminal();
}

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A BBS terminal gets the 16 colours unless a setting asks for more: what
// COLORTERM says in a door is the board's environment, not the caller's.
ColourDepth ChosenDepth(TerminalDialect dialect) {
  if (SettingIs(Setting::kTerminalColours, "16")) return ColourDepth::k16;
  if (SettingIs(Setting::kTerminalColours, "256")) return ColourDepth::k256;
  if (SettingIs(Setting::kTerminalColours, "24bit")) return ColourDepth::kDirect;
  if (dialect == TerminalDialect::kAnsiBbs) return ColourDepth::k16;
  return ColourDepthFromEnvironment(std::getenv("COLORTERM"), std::getenv("TERM"));
}

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

class TerminalFrontEnd final : public SdlAudioFrontEnd {
 public:
  bool Start() {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    // A terminal, a door's connection handed over as a socket, or else the
    // controlling terminal when standard input or output goes elsewhere.
    socket_ = IsSocket(STDIN_FILENO) && IsSocket(STDOUT_FILENO);
    if (!socket_ && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))) {
      const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (tty < 0) return false;
      TtyIn = TtyOut = tty;
    }
    HasModes = !socket_;
    if (HasModes && tcgetattr(TtyIn, &SavedModes) != 0) return false;
    start_us_ = MonotonicUs();
    if (!socket_ && isatty(STDERR_FILENO)) {
      HeldErrors = memfd_create("standard error", MFD_CLOEXEC);
      RealErrors = HeldErrors >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
      if (RealErrors < 0 && HeldErrors >= 0) {
        close(HeldErrors);
        HeldErrors = -1;
      }
    }
    const char* tty = socket_ ? nullptr : ttyname(TtyOut);
    out_fd_ = tty != nullptr ? open(tty, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (out_fd_ < 0) out_fd_ = dup(TtyOut);  // a socket is sent to without blocking
    const TerminalDialect dialect =
        DialectFromEnvironment(SettingText(Setting::kTerminalCharset), term);
    if (dialect == TerminalDialect::kAnsiBbs) {
      EnterBytes = kBbsEnterSequence;
      RestoreBytes = kBbsRestoreSequence;
    }
    // A dropped connection fails the writes instead of killing the program.
    if (socket_) signal(SIGPIPE, SIG_IGN);
    screen_.SetDialect(dialect);
    screen_.SetDepth(ChosenDepth(dialect));
    input_.SetCp437(dialect == TerminalDialect::kAnsiBbs);
    input_.SetTelnet(socket_ && SettingIs(Setting::kTerminalTelnet, "1"));
    if (socket_ && SettingIs(Setting::kTerminalTelnet, "1")) {
      // Character mode and no local echo for a telnet client, asked first.
      input_.SetTelnetOptions(&telnet_);
      telnet_.Offer();
    }
    budget_.SetRate(SettingNumber(Setting::kTerminalRate));
    pacer_.SetRate(budget_.Rate());
    screen_.SetTolerance(static_cast<int>(SettingNumber(Setting::kTerminalTolerance)));
    stats_.Open();
    pending_.reserve(1 << 20);
    // Our handlers stay in place when SDL starts for the sound.
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
    for (int s : kEndSignals) {
      if (s != SIGPIPE || !socket_) Install(s, OnEndSignal);  // a socket's stays ignored
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Install(s, OnEndSignal);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
      struct sigaction action {};
      action.sa_sigaction = OnFault;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      sigaction(kFaultSignals[i], &action, &PreviousFault[i]);
    }
    Install(SIGTSTP, OnStop);
    Install(SIGCONT, OnContinue);
    Install(SIGWINCH, OnResize);
    std::atexit(AtProcessExit);
    // A Ctrl-C the program leaves untaken while it works on ends it all the same.
    EndWatchStart(RestoreTerminal);
    SendTelnetReplies();
    if (!EnterTerminal()) return false;
    UpdateSize();
    return true;
  }

  const char* Name() const override { return "terminal"; }
  uint64_t NowUs() override { return MonotonicUs() - start_us_; }

  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    EndWatchProgramWaits();
    // Once the screen shows what the program drew.
    if (wake_on_key && !dirty_ && MachineScreen().picture == sent_picture_) SdlAudioSettle();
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

  void PresentFrame(const ScreenView& screen) override {
    HandleSignals();
    if (screen_.TooSmall(screen)) {
      WaitForRoom(screen);
      return;
    }
    const uint32_t frames = screen.frame_count;
    if (screen.text != last_text_) {
      last_text_ = screen.text;
      pacer_.Reset();
    }
    if (!dirty_ && !screen.changed) {
      FlushPending();
      return;
    }
    if (!pacer_.Due(frames)) {  // evenly spaced: this one is not among the frames shown
      dirty_ = true;
      ++dropped_;
      return;
    }
    if (!FlushPending()) {  // the link has not taken the last frame yet: skip this one
      pacer_.Blocked(NowUs());
      dirty_ = true;
      ++dropped_;
      return;
    }
    if (!budget_.Allows(NowUs())) {
      dirty_ = true;
      ++dropped_;
      return;
    }
    Send(screen);
    sent_picture_ = screen.picture;
    dirty_ = false;
  }

  bool Behind() const override { return dirty_; }

  // Input taken while the program is busy: Ctrl-C twice still ends it.
  void Poll() override {
    HandleSignals();
    PollOnce(0);
    input_.Tick(NowUs());
  }

  void Shutdown() override {
    SdlAudioClose();
    // What the link has not taken is dropped: the user's screen comes back anyway.
    pending_.clear();
    sent_ = 0;
    RestoreTerminal();
    if (SettingIs(Setting::kVerbose, "1")) {
      std::fprintf(stderr,
                   "terminal: %d x %d, %u frames drawn, %u dropped, %llu bytes, every %u. frame\n",
                   screen_.Columns(), screen_.Rows(), drawn_, dropped_,
                   static_cast<unsigned long long>(bytes_), pacer_.Divisor());
    }
    stats_.Close();
  }

 private:
  // Telnet commands may stand anywhere in the stream, also inside a frame
  // the link has taken only part of: the client's telnet layer takes them out.
  // Sent without waiting (a link that takes nothing keeps them for later),
  // but never cut: the rest of a command the link took a part of follows at once.
  void SendTelnetReplies() {
    const size_t count = telnet_.ReplyCount();
    if (count == 0) return;
    const char* replies = reinterpret_cast<const char*>(telnet_.Replies());
    const ssize_t n = send(out_fd_, replies, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    const size_t sent = static_cast<size_t>(n), whole = (sent + 2) / 3 * 3;
    if (whole > sent) WriteToLink(replies + sent, whole - sent);
    telnet_.TakeReplies(whole);
  }

  void Send(const ScreenView& screen) {
    const uint32_t frames = screen.frame_count;
    pending_.clear();
    sent_ = 0;
    screen_.Compose(pending_, screen);
    if (pending_.empty()) return;
    budget_.Spend(pending_.size());
    pacer_.Sent(pending_.size(), NowUs());
    bytes_ += pending_.size();
    ++drawn_;
    if (stats_.IsOpen()) WriteStats(frames);
    FlushPending();
  }

  // VPC_STATS: a line a second for measurements, as the window writes it
  // (wall-clock time, time since start, frames drawn, retraces), then the
  // smallest and largest gap in retraces between the frames drawn in it.
  void WriteStats(uint32_t frame) {
    if (last_frame_sent_ != UINT32_MAX) {
      const uint32_t gap = frame - last_frame_sent_;
      gap_min_ = std::min(gap_min_, gap);
      gap_max_ = std::max(gap_max_, gap);
    }
    last_frame_sent_ = frame;
    const uint64_t now = NowUs();
    if (!stats_.Due(now, drawn_ <= 1)) return;
    stats_.Write(now, {drawn_, frame, gap_min_ == UINT32_MAX ? 0 : gap_min_, gap_max_});
    gap_min_ = UINT32_MAX;
    gap_max_ = 0;
  }

  // Sends what is pending as far as the link takes it; true when all is out.
  bool FlushPending() {
    if (!Active) return sent_ >= pending_.size();  // stopped: the terminal is the shell's
    SendTelnetReplies();
    while (sent_ < pending_.size()) {
      const char* data = pending_.data() + sent_;
      const size_t size = pending_.size() - sent_;
      const ssize_t n = socket_ ? send(out_fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(out_fd_, data, size);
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

  // All that has come, up to 256 KiB a call (a link that never stops still
  // lets the program run): keys that find the keyboard buffer full are
  // dropped at once, as the BIOS drops them, instead of queueing in the link,
  // so that after a flood the keys typed next are taken.
  void ReadInput() {
    constexpr int kMaxReads = 64;
    const bool break_waiting = KeyboardBreakPending();
    const uint32_t breaks = input_.Breaks();
    for (int reads = 0; reads < kMaxReads; ++reads) {
      uint8_t buffer[4096];
      const ssize_t n = read(TtyIn, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) Hangup();
      if (n <= 0) break;
      input_.Feed(buffer, static_cast<size_t>(n), NowUs());
      SendTelnetReplies();
      pollfd more{TtyIn, POLLIN, 0};
      if (poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN)) break;
    }
    // Ctrl-C again before the program took the first one: it is stuck, end it now.
    const uint32_t new_breaks = input_.Breaks() - breaks;
    if (new_breaks >= 2 || (new_breaks == 1 && break_waiting)) MachineExit(255);
    if (new_breaks == 1) EndWatchBreak();
  }

  // The terminal is gone: end as a hang-up ends a program.
  [[noreturn]] void Hangup() {
    RestoreTerminal();
    MachineEndBySignal(SIGHUP);
  }

  void HandleSignals() {
    // A Ctrl-C that a busy program has not taken: end it as the break would.
    if (EndWatchBreakIgnored()) MachineExit(255);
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
    // 80x25 when the terminal cannot be asked (a socket, a pty nobody sized):
    // it is never queried with sequences that a door's caller may not answer.
    int columns = 80, rows = 25, cell_width = 0, cell_height = 0;
    if (!socket_ && ioctl(TtyOut, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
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
  void WaitForRoom(const ScreenView& screen) {
    uint16_t kept[256];
    int kept_count = 0;
    for (uint16_t key = 0; kept_count < 256 && KeyboardPop(key);) kept[kept_count++] = key;
    for (int i = 0; i < kept_count; ++i) KeyboardPush(kept[i]);
    Send(screen);
    while (screen_.TooSmall(screen) && !KeyboardBreakPending()) {
      PollOnce(100'000);
      HandleSignals();
      input_.Tick(NowUs());
      if (sent_ >= pending_.size()) Send(screen);  // the message at the new size
    }
    if (!KeyboardBreakPending()) {
      KeyboardClear();
      for (int i = 0; i < kept_count; ++i) KeyboardPush(kept[i]);
    }
    dirty_ = true;
  }

  TerminalScreen screen_;
  TerminalInput input_;
  TelnetOptions telnet_;
  OutputBudget budget_;
  FramePacer pacer_;
  bool last_text_ = true;
  StatsFile stats_;
  uint32_t last_frame_sent_ = UINT32_MAX, gap_min_ = UINT32_MAX, gap_max_ = 0;
  std::string pending_;
  size_t sent_ = 0;
  int out_fd_ = -1;
  uint64_t start_us_ = 0;
  bool dirty_ = true;
  bool socket_ = false;
  uint64_t sent_picture_ = 0;  // the picture of the frame sent last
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
