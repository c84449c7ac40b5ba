#include "inbox/notify/sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "inbox/notify/deliver.h"

namespace inbox::notify {
namespace {

// How often the outbox is looked at when nothing woke the sender: notices
// written by another serve process on the same database, or due by then.
constexpr int64_t kLookEverySeconds = 5;

}  // namespace

Sender::Sender(Store& store, std::unique_ptr<Outbox> outbox, Config config)
    : store_(store), outbox_(std::move(outbox)), config_(std::move(config)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  thread_ = std::thread([this] { Run(); });
}

Sender::~Sender() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sender::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

std::vector<std::string> Sender::StateLines(int64_t answer_id) {
  std::vector<std::string> lines;
  std::map<int64_t, std::vector<NoticeState>> states = outbox_->States({answer_id});
  for (const NoticeState& state : states[answer_id]) lines.push_back(StateLine(state));
  return lines;
}

void Sender::Run() {
  while (!stop_) {
    int64_t wait = kLookEverySeconds;
    try {
      // A serve that may not send (another holds the SQLite file's sender
      // lock) only looks now and then whether it may.
      if (SendDue()) {
        if (const std::optional<int64_t> due = outbox_->NextDue())
          wait = std::clamp<int64_t>(*due - std::time(nullptr), 0, kLookEverySeconds);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vexa-inbox: notices: %s\n", e.what());
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(wait), [&] { return stop_ || woken_; });
    woken_ = false;
  }
}

bool Sender::SendDue() {
  if (!outbox_->MaySend()) return false;
  while (!stop_) {
    const std::optional<Notice> notice = outbox_->ClaimNext(std::time(nullptr));
    if (!notice) return true;
    const Outcome outcome = Try(*notice, std::time(nullptr));
    outbox_->Record(*notice, outcome, std::time(nullptr));
    if (outcome.kind != Outcome::kSent)
      std::fprintf(stderr, "vexa-inbox: the %s notice of answer %lld %s: %s\n",
                   notice->target.c_str(), static_cast<long long>(notice->answer_id),
                   outcome.kind == Outcome::kRetry ? "waits for another try" : "failed",
                   outcome.error.c_str());
  }
  return true;
}

Outcome Sender::Try(const Notice& notice, int64_t now) {
  const std::optional<Answer> answer = store_.Get(notice.answer_id);
  if (!answer) return {Outcome::kFailed, 0, "the answer was deleted"};
  Delivery delivery;
  if (notice.target == "mail" && config_.Mail())
    delivery = SendMail(config_, NoticeFor(*answer, notice.id), stop_);
  else if (notice.target == "hook" && config_.Hook())
    delivery = PostHook(config_, NoticeFor(*answer, notice.id), stop_);
  else
    delivery.error = "this serve has no " + notice.target + " notices set";
  if (delivery.ok) return {Outcome::kSent, 0, ""};
  if (delivery.permanent || now - notice.created_at >= config_.give_up_seconds)
    return {Outcome::kFailed, 0, delivery.error};
  return {Outcome::kRetry, now + RetryPause(config_, notice.attempts + 1), delivery.error};
}

std::unique_ptr<Sender> StartNotices(Store& store, const std::string& url, const Config& config) {
  if (config.Targets().empty()) return nullptr;
  store.SetNoticeTargets(config.Targets());
  return std::make_unique<Sender>(store, OpenOutbox(url), config);
}

}  // namespace inbox::notify
