#pragma once
// Where serve tells of each new answer: a mail to some addresses over SMTP, a
// signed POST to a web hook, or both. Read from serve's (and notify-test's)
// command line; the secrets come from files, never from the command line.
#include <cstdint>
#include <string>
#include <vector>

namespace inbox::notify {

struct Config {
  std::vector<std::string> mail_to;  // empty: no mail
  std::string smtp_url;              // smtp://host:port or smtps://host:port
  std::string smtp_user, smtp_password;
  std::string mail_from;
  std::string hook_url;  // empty: no hook
  std::string hook_secret;
  // The first pause after a failed send; each further one doubles, up to an
  // hour, until the notice is a day and more old (give_up_seconds).
  int64_t retry_start_seconds = 30;
  int64_t give_up_seconds = 2 * 24 * 3600;

  bool Mail() const { return !mail_to.empty(); }
  bool Hook() const { return !hook_url.empty(); }
  // The targets a new answer's notices go to: "mail", "hook".
  std::vector<std::string> Targets() const;
};

// Each option takes a value; `Set` applies one (name as given, "--smtp") and
// throws ConfigError on a bad value; `Check` the whole once all are set.
struct ConfigError {
  std::string message;
};
extern const char* const kOptionNames[];  // ends with nullptr
void Set(Config& config, const std::string& name, const std::string& value);
void Check(const Config& config);

// The pause before try number `attempts` + 1, after `attempts` failures.
int64_t RetryPause(const Config& config, int attempts);

}  // namespace inbox::notify
