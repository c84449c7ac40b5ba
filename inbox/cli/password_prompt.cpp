#include "inbox/cli/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace inbox::cli {
namespace {

constexpr size_t kMaxLine = 4096;

// The terminal as it was, for the signal handler to put back, and as it is
// while a password is typed.
int g_terminal = -1;
termios g_saved{}, g_quiet{};
volatile sig_atomic_t g_echo_off = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void RestoreTerminal() {
  if (g_echo_off) {
    tcsetattr(g_terminal, TCSAFLUSH, &g_saved);
    g_echo_off = 0;
  }
}

// Puts the echo back, then lets the signal do what it would have done. After
// a stop (Ctrl-Z) and fg, the echo goes off again for the rest of the line.
void OnSignal(int signal) {
  const int saved_errno = errno;
  const bool was_quiet = g_echo_off;
  RestoreTerminal();
  const char newline = '\n';
  [[maybe_unused]] const ssize_t n = write(g_terminal, &newline, 1);
  ::signal(signal, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);  // blocked in its own handler
  raise(signal);
  if (signal == SIGTSTP) {  // continued
    struct sigaction again {};
    again.sa_handler = OnSignal;
    sigemptyset(&again.sa_mask);
    sigaction(SIGTSTP, &again, nullptr);
    if (was_quiet && tcsetattr(g_terminal, TCSAFLUSH, &g_quiet) == 0) g_echo_off = 1;
  }
  errno = saved_errno;
}

// Echo off for one line, whatever ends it.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(g_terminal, &g_saved) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &old_[i]);
    g_quiet = g_saved;
    g_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_quiet.c_lflag |= ECHONL;  // Enter still moves to the next line
    g_echo_off = 1;
    if (tcsetattr(g_terminal, TCSAFLUSH, &g_quiet) != 0) g_echo_off = 0;
  }
  ~NoEcho() {
    RestoreTerminal();
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  struct sigaction old_[std::size(kSignals)]{};
};

// One line from the terminal, without its end; false at the end of input.
bool ReadTerminalLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = read(g_terminal, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    if (line.size() < kMaxLine) line += c;
  }
}

void Prompt(const char* text) {
  [[maybe_unused]] const ssize_t n = write(g_terminal, text, std::strlen(text));
}

size_t Characters(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

NewPassword Checked(std::string password) {
  if (!password.empty() && password.back() == '\r') password.pop_back();
  NewPassword result;
  if (password.empty()) {
    result.refusal = "no password given";
  } else if (Characters(password) < kMinPasswordLength) {
    result.refusal = "a password needs at least " + std::to_string(kMinPasswordLength) +
                     " characters; nothing changed";
  } else {
    result.ok = true;
    result.password = std::move(password);
  }
  return result;
}

}  // namespace

NewPassword ReadNewPassword() {
  if (!isatty(STDIN_FILENO)) {
    std::string line;
    std::getline(std::cin, line);
    NewPassword result = Checked(line);
    if (result.refusal == "no password given") result.refusal += " (one line on standard input)";
    return result;
  }
  g_terminal = STDIN_FILENO;
  std::string first, second;
  bool got;
  {
    NoEcho quiet;
    Prompt("New password for the sysop (8 characters or more): ");
    got = ReadTerminalLine(first);
  }
  NewPassword result = Checked(got ? first : std::string());
  if (!result.ok) return result;
  {
    NoEcho quiet;
    Prompt("The same again: ");
    got = ReadTerminalLine(second);
  }
  if (!second.empty() && second.back() == '\r') second.pop_back();
  if (!got || second != result.password)
    return {false, "", "the two passwords differ; nothing changed"};
  return result;
}

}  // namespace inbox::cli
