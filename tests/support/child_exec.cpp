#include "tests/support/child_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

// The value of `name` in an environment of NAME=value entries; null if unset.
const char* Lookup(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.c_str() + name.size() + 1;
  }
  return nullptr;
}

// As execvp looks: the first executable file of that name on `path_list`;
// empty when there is none (exec fails then, and the child ends with 127,
// rather than run a file of that name in its current folder).
std::string FindOnPath(const std::string& name, const char* path_list) {
  std::string_view dirs = path_list != nullptr ? path_list : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

PreparedExec::PreparedExec(const ChildCommand& command) : words_(command.argv) {
  if (words_.empty()) throw std::invalid_argument("a child command needs a program");
  if (!command.only_set) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string name(text.substr(0, text.find('=')));
      if (!command.set.contains(name) &&
          std::find(command.unset.begin(), command.unset.end(), name) == command.unset.end())
        environment_.emplace_back(text);
    }
  }
  for (const auto& [name, value] : command.set) environment_.push_back(name + "=" + value);
  path_ = words_[0].find('/') != std::string::npos
              ? words_[0]
              : FindOnPath(words_[0], Lookup(environment_, "PATH"));
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
  for (std::string& entry : environment_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

void PreparedExec::Exec() const noexcept {
  ::execve(path_.c_str(), argv_.data(), envp_.data());
  ::_exit(127);
}

bool RedirectStderr(const char* path) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::dup2(fd, STDERR_FILENO);  // the copy is not close-on-exec
  return true;
}
