/*
 * Turns the notice options into a Config and works out the pause between tries. Set takes one
 * option at a time and checks its value alone, reading files where the option names one; Check
 * then looks at how the options fit together and has to run after the last Set. Both report a
 * mistake by throwing ConfigError. RetryPause only reads the finished settings.
 */
#include "inbox/notify/config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace inbox::notify {
namespace {

// Takes the bytes as they are; an empty file gives an empty string, which the callers refuse. The
// option's name is there for the message.
std::string ReadSecretFile(const std::string& option, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError{option + ": cannot read " + path};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file written by an editor or by echo ends in a line break that is not
// part of the secret.
std::string WithoutFinalBreak(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// An address as it goes into a mail's envelope and header: nothing that could
// end a line or the address.
bool PlainAddress(const std::string& address) {
  // Something must stand on both sides of the '@': "@host" and "ann@" are refused.
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte >= 0x7F || c == '<' || c == '>' || c == ',' || c == '"';
  });
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

// A name added here needs a branch in Set, which ignores a name it does not know.
const char* const kOptionNames[] = {"--notify-mail",        "--smtp",       "--smtp-password-file",
                                    "--mail-from",          "--notify-url", "--notify-secret-file",
                                    "--notify-retry-start", nullptr};

std::vector<std::string> Config::Targets() const {
  std::vector<std::string> targets;
  if (Mail()) targets.push_back("mail");
  if (Hook()) targets.push_back("hook");
  return targets;
}

void Set(Config& config, const std::string& name, const std::string& value) {
  if (name == "--notify-mail") {
    // Cleared first, so the option given again replaces the list instead of adding to it.
    config.mail_to.clear();
    size_t start = 0;
    for (;;) {
      const size_t comma = value.find(',', start);
      // Without a further comma the count is npos - start, which substr cuts at the end of the
      // text. "a@b,c@d" gives "a@b" from 0 and "c@d" from 4; a trailing comma gives an empty
      // address, which is refused.
      const std::string address = value.substr(start, comma - start);
      if (!PlainAddress(address))
        throw ConfigError{"--notify-mail: no address \"" + address + "\""};
      config.mail_to.push_back(address);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (name == "--smtp") {
    if (!StartsWith(value, "smtp://") && !StartsWith(value, "smtps://"))
      throw ConfigError{"--smtp takes smtp://HOST:PORT or smtps://HOST:PORT"};
    config.smtp_url = value;
  } else if (name == "--smtp-password-file") {
    // The user name on the first line, the password on the second.
    const std::string text = ReadSecretFile(name, value);
    // "ann\r\npw\n" has its first '\n' at 4, which gives the user "ann" and the password "pw".
    const size_t end = text.find('\n');
    if (end != std::string::npos) {
      config.smtp_user = WithoutFinalBreak(text.substr(0, end));
      config.smtp_password = WithoutFinalBreak(text.substr(end + 1));
    }
    if (config.smtp_user.empty() || config.smtp_password.empty())
      throw ConfigError{name + ": " + value + " holds no user and password (one line each)"};
  } else if (name == "--mail-from") {
    if (!PlainAddress(value)) throw ConfigError{"--mail-from: no address \"" + value + "\""};
    config.mail_from = value;
  } else if (name == "--notify-url") {
    if (!StartsWith(value, "http://") && !StartsWith(value, "https://"))
      throw ConfigError{"--notify-url takes an http:// or https:// URL"};
    config.hook_url = value;
  } else if (name == "--notify-secret-file") {
    config.hook_secret = WithoutFinalBreak(ReadSecretFile(name, value));
    if (config.hook_secret.empty()) throw ConfigError{name + ": " + value + " is empty"};
  } else if (name == "--notify-retry-start") {
    int64_t seconds = 0;
    // The number must reach to the end of the value: "30s" stops early and is refused, as is an
    // empty text.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 3600)
      throw ConfigError{"--notify-retry-start takes 1 to 3600 seconds"};
    config.retry_start_seconds = seconds;
  }
}

void Check(const Config& config) {
  if (config.Mail() && (config.smtp_url.empty() || config.mail_from.empty()))
    throw ConfigError{"--notify-mail needs --smtp and --mail-from"};
  // The password needs no test of its own, as Set accepts a password file only with both parts in
  // it.
  if (!config.Mail() &&
      (!config.smtp_url.empty() || !config.mail_from.empty() || !config.smtp_user.empty()))
    throw ConfigError{"--smtp, --mail-from and --smtp-password-file go with --notify-mail"};
  // True when just one of the two is there: a URL without a secret or a secret without a URL.
  if (config.Hook() != !config.hook_secret.empty())
    throw ConfigError{"--notify-url and --notify-secret-file go together"};
}

// Starting from 30 seconds, the pause is 30 after one failure, 60 after two and 1920 after seven;
// the eighth would make it 3840 and is cut to 3600. The loop ends once the pause has reached an
// hour, so many attempts cannot overflow it.
int64_t RetryPause(const Config& config, int attempts) {
  constexpr int64_t kLongest = 3600;
  int64_t pause = config.retry_start_seconds;
  for (int n = 1; n < attempts && pause < kLongest; ++n) pause *= 2;
  return std::min(pause, kLongest);
}

}  // namespace inbox::notify
