#pragma once
// The command line's part of the notices: list's NOTICE column and
// notify-test.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inbox/cli/options.h"
#include "inbox/notify/outbox.h"

namespace inbox::cli {

// The NOTICE column of a page of answers, and the notices that failed, told
// after the list with their reasons.
class NoticeColumn {
 public:
  explicit NoticeColumn(const std::string& database);
  // Reads the states of these answers' notices; Word then names each.
  void Fetch(const std::vector<int64_t>& ids);
  std::string Word(int64_t id);
  // The failures met so far, one line each ("  12  mail: failed after ...").
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  std::unique_ptr<notify::Outbox> outbox_;
  std::map<int64_t, std::vector<notify::NoticeState>> states_;
  std::vector<std::string> failures_;
};

// notify's options, for serve and notify-test.
std::vector<OptionRule> NotifyOptionRules();
// vexa-inbox notify-test: one test notice to each target the options set.
int NotifyTest(const Words& words);

}  // namespace inbox::cli
