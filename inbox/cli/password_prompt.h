#pragma once
// The sysop's new password: asked twice at a terminal without echo, or read as
// one line from a pipe or file.
#include <string>

namespace inbox::cli {

struct NewPassword {
  bool ok = false;
  std::string password;  // when ok
  std::string refusal;   // why not, for the sysop, when not ok
};

inline constexpr size_t kMinPasswordLength = 8;  // characters (UTF-8 code points)

// From standard input. At a terminal the prompts go to the terminal, and its
// echo is off only while a password is typed: it is put back on every way
// out, a signal (Ctrl-C, a hang-up, kill) included.
NewPassword ReadNewPassword();

}  // namespace inbox::cli
