#include "inbox/notify/sender.h"

#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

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
// Notices claimed at once, and how long their sends may take before the
// outcomes so far are recorded (the rest are claimed again).
constexpr size_t kClaimAtOnce = 64;
// Pending groups made into notices in one transaction (a PostgreSQL group
// holds one or two answers, an SQLite one a few dozen at most).
constexpr size_t kExpandAtOnce = 32;
constexpr auto kRecordWithin = std::chrono::milliseconds(250);
constexpr int kNice = 10;
// A record that fails is tried again so many times, a pause apart: the
// notices it tells of were sent, and would be sent again if it never came.
constexpr int kRecordTries = 12;
constexpr auto kRecordPause = std::chrono::seconds(5);

}  // namespace

Sender::Sender(Store& store, std::unique_ptr<Outbox> outbox, Config config)
    : store_(store), outbox_(std::move(outbox)), config_(std::move(config)), courier_(config_) {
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
  for (NoticeState& state : states[answer_id]) {
    if (state.state != "pending") {
      lines.push_back(StateLine(state));
      continue;
    }
    // This serve's targets are those it will make of the group.
    for (const std::string& target : config_.Targets()) {
      state.target = target;
      lines.push_back(StateLine(state));
    }
  }
  return lines;
}

void Sender::Run() {
  // The answers come first: on a busy machine the sends take the CPU the
  // answers' threads leave (a nice of this thread alone; never refused).
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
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
  const std::vector<std::string> targets = config_.Targets();
  bool ran_short = true;
  while (!stop_) {
    // More of the pending groups are made into notices only when those made
    // ran short at the last claim, a few groups at a time: on SQLite each
    // expansion holds the one write lock the answers' writer needs, so under
    // a load they are made as fast as they are sent, not as fast as the
    // answers come. Never between a claim and its sends: an expansion lets
    // go of the claim (PostgreSQL's one transaction).
    const bool expanded = ran_short;
    const size_t made = expanded ? outbox_->Expand(targets, kExpandAtOnce) : 0;
    const std::vector<Notice> due = outbox_->ClaimDue(std::time(nullptr), kClaimAtOnce);
    ran_short = due.size() < kClaimAtOnce;
    // Done only when nothing is due and nothing was left to make (groups
    // made may have had only deleted answers).
    if (due.empty()) {
      if (!expanded || made > 0) continue;
      return true;
    }
    std::vector<Tried> tried;
    // A claim is recorded when done, or sooner when its sends are slow: what
    // was sent and not yet recorded is what a crash would send again.
    const auto claimed = std::chrono::steady_clock::now();
    try {
      // An answer's notices come one after another: it is read once for them.
      int64_t read_id = -1;
      std::optional<Answer> answer;
      for (const Notice& notice : due) {
        if (stop_ || std::chrono::steady_clock::now() - claimed > kRecordWithin) break;
        if (notice.answer_id != read_id) {
          answer = store_.Get(notice.answer_id);
          read_id = notice.answer_id;
        }
        tried.push_back({notice, Try(notice, answer, std::time(nullptr))});
      }
    } catch (...) {
      Record(tried);
      throw;
    }
    Record(tried);
    for (const Tried& t : tried)
      if (t.outcome.kind != Outcome::kSent)
        std::fprintf(stderr, "vexa-inbox: the %s notice of answer %lld %s: %s\n",
                     t.notice.target.c_str(), static_cast<long long>(t.notice.answer_id),
                     t.outcome.kind == Outcome::kRetry ? "waits for another try" : "failed",
                     t.outcome.error.c_str());
  }
  return true;
}

void Sender::Record(const std::vector<Tried>& tried) {
  for (int tries = 1;; ++tries) {
    try {
      outbox_->Record(tried, std::time(nullptr));
      return;
    } catch (const StoreError& e) {
      if (tries == kRecordTries) throw;
      std::fprintf(stderr, "vexa-inbox: notices: %s (recording their outcomes again)\n", e.what());
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, kRecordPause, [&] { return stop_.load(); })) {
      lock.unlock();
      outbox_->Record(tried, std::time(nullptr));  // a last time, before the end
      return;
    }
  }
}

Outcome Sender::Try(const Notice& notice, const std::optional<Answer>& answer, int64_t now) {
  if (!answer) return {Outcome::kFailed, 0, "the answer was deleted"};
  Delivery delivery;
  if (notice.target == "mail" && config_.Mail())
    delivery = courier_.Mail(NoticeFor(*answer, notice.id), stop_);
  else if (notice.target == "hook" && config_.Hook())
    delivery = courier_.Hook(NoticeFor(*answer, notice.id), stop_);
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
