#include "tests/support/x_session.h"

#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

// x_close.cpp
bool RequestWindowClose(const std::string& display, unsigned long window);
bool MapSpareKeycode(const std::string& display, const std::string& keysym);

bool ReadPng(const std::string& path, Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) return false;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] =
        static_cast<uint32_t>(rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2]);
  }
  return true;
}

bool HaveXTools() {
  for (const char* tool : {"Xvfb", "xdotool", "import"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      return false;
  }
  return true;
}

XSession::~XSession() {
  if (program_ > 0) {
    kill(program_, SIGKILL);
    waitpid(program_, nullptr, 0);
  }
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }
}

bool XSession::Start() {
  // Two servers starting at once may race for a display number: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce()) return true;
    if (server_ > 0) waitpid(server_, nullptr, 0);
    server_ = 0;
    // A pause before the next try, so that the two do not meet again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool XSession::StartOnce() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // -noreset: the server would otherwise reset whenever its last client
  // leaves, and forget a keysym mapped for the session between two tools.
  // -r: no key repeat, which a loaded machine would set off by delaying the
  // release that xdotool sends after each press.
  const PreparedExec xvfb({{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            "1280x1024x24", "-nolisten", "tcp", "-noreset", "-r"}});
  server_ = fork();
  if (server_ == 0) {
    close(fds[0]);
    xvfb.Exec();
  }
  close(fds[1]);
  // Xvfb writes the display it took, and a line end, once it listens; it
  // closes its end of the pipe if it gives up.
  std::string number;
  for (;;) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 20'000) <= 0) break;
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(server_, SIGTERM);
    return false;
  }
  display_ = ":" + number;
  return true;
}

std::string XSession::Run(const std::string& command) const {
  std::string out;
  FILE* p = popen(("DISPLAY=" + display_ + " " + command).c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void XSession::StartProgram(const std::string& program, const std::string& dir,
                            const std::string& render) {
  // SDL's and the X libraries' own allocations are not ours to free.
  const PreparedExec run(
      {{program.find('/') != std::string::npos ? program : DistDir() + "/" + program},
       {{"DISPLAY", display_},
        {"VPC_FRONTEND", "window"},
        {"VPC_WINDOW_RENDER", render},
        {"ASAN_OPTIONS", "detect_leaks=0"}}});
  program_ = fork();
  if (program_ == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    run.Exec();
  }
}

std::string XSession::FindWindow(const std::string& title) const {
  return Run("timeout 20 xdotool search --sync --limit 1 --name '^" + title + "$'");
}

int XSession::WaitExit(int seconds) {
  int status = 0;
  if (!WaitUntil([&] { return waitpid(program_, &status, WNOHANG) == program_; },
                 "the program to end",
                 {std::chrono::seconds(seconds), std::chrono::milliseconds(100)}))
    return -2;
  program_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void XSession::Signal(int signal) const {
  if (program_ > 0) kill(program_, signal);
}

bool XSession::RequestClose(const std::string& window) const {
  return RequestWindowClose(display_, std::stoul(window));
}

bool XSession::MapKeysym(const std::string& keysym) const {
  return MapSpareKeycode(display_, keysym);
}
