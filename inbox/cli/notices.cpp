/*
 * Shows the state of notices in list and sends test notices for notify-test. NoticeColumn works by
 * the page: Fetch loads the states that Word then puts into words, while failures pile up over all
 * pages. NotifyTest builds a config from the options, checks it, and tries each target that is
 * set.
 */
#include "inbox/cli/notices.h"

#include <curl/curl.h>

#include <cstdio>

#include "inbox/cli/commands.h"
#include "inbox/notify/config.h"
#include "inbox/notify/deliver.h"

namespace inbox::cli {

NoticeColumn::NoticeColumn(const std::string& database) : outbox_(notify::OpenOutbox(database)) {}

void NoticeColumn::Fetch(const std::vector<int64_t>& ids) {
  // Replaces the page before, so Word must be asked before the next Fetch.
  states_ = outbox_->States(ids);
  for (const int64_t id : ids) {
    for (const notify::NoticeState& state : states_[id])
      if (state.state == "failed") {
        // Same width as list's ID column. The longest int64_t takes 20 characters, and with two
        // spaces and the end mark that is 23 of 24.
        char number[24];
        std::snprintf(number, sizeof number, "%6lld  ", static_cast<long long>(id));
        failures_.push_back(number + notify::StateLine(state));
      }
  }
}

std::string NoticeColumn::Word(int64_t id) {
  return notify::StateWord(states_[id]);
}

std::vector<OptionRule> NotifyOptionRules() {
  std::vector<OptionRule> rules;
  for (const char* const* name = notify::kOptionNames; *name; ++name)
    rules.push_back({*name, true});
  return rules;
}

int NotifyTest(const Words& words) {
  if (!words.rest.empty()) throw UsageError{"notify-test takes no " + words.rest[0]};
  notify::Config config;
  try {
    // --database is the one option that does not belong to the notify config.
    for (const auto& [name, value] : words.options)
      if (name != "--database") notify::Set(config, name, value);
    notify::Check(config);
  } catch (const notify::ConfigError& e) {
    throw UsageError{e.message};
  }
  if (config.Targets().empty()) throw UsageError{"notify-test needs --notify-mail or --notify-url"};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const notify::Content content = notify::TestNotice();
  const std::atomic<bool> never = false;
  bool all = true;
  const auto tell = [&](const std::string& target, const notify::Delivery& delivery) {
    // One failure fails the command, but the hook is still tried after the mail.
    all = all && delivery.ok;
    std::printf("%s: %s\n", target.c_str(),
                delivery.ok ? "sent" : ("not sent: " + delivery.error).c_str());
    std::fflush(stdout);
  };
  if (config.Mail()) {
    std::string to;
    for (const std::string& address : config.mail_to) to += (to.empty() ? "" : ", ") + address;
    tell("mail to " + to + " through " + config.smtp_url, notify::SendMail(config, content, never));
  }
  if (config.Hook()) tell("hook " + config.hook_url, notify::PostHook(config, content, never));
  return all ? kOk : kFailed;
}

}  // namespace inbox::cli
