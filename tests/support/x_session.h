#pragma once
// A private X server (Xvfb) for tests of the real window, the programs
// started in it, and the tools that drive and photograph it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row after row
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

bool ReadPng(const std::string& path, Image& image);
// Whether Xvfb, xdotool and ImageMagick's import are installed.
bool HaveXTools();

class XSession {
 public:
  XSession() = default;
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession();  // the program is killed if still running, then the server

  // Starts Xvfb on a free display; false if it does not come up.
  bool Start();
  const std::string& Display() const { return display_; }
  // Runs a shell command against the server; its output, trailing blanks cut.
  std::string Run(const std::string& command) const;
  // Starts dist/<program> (or the program at a path) in `dir` with the
  // window front end, presenting
  // the way VPC_WINDOW_RENDER=`render` says.
  void StartProgram(const std::string& program, const std::string& dir,
                    const std::string& render = "surface");
  // Waits for the window titled `title`; its id, or "" after a timeout.
  std::string FindWindow(const std::string& title) const;
  // Its exit code; -1 after a signal, -2 if still running after `seconds`.
  int WaitExit(int seconds);
  pid_t ProgramPid() const { return program_; }
  // Sends a signal to the program.
  void Signal(int signal) const;
  // Asks a window to close as a window manager does (WM_DELETE_WINDOW).
  bool RequestClose(const std::string& window) const;
  // Puts a keysym (e.g. "eacute") on a keycode of its own, for typing it.
  bool MapKeysym(const std::string& keysym) const;

 private:
  bool StartOnce();
  pid_t server_ = 0, program_ = 0;
  std::string display_;
};
