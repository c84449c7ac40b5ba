#pragma once
// serve's sender of notices: a thread of its own that claims due notices from
// the outbox a batch at a time, sends them over connections it keeps, and
// records the batch's outcomes in one transaction, retrying failures with
// growing pauses. The answers' requests never wait for it: the writer only wakes it
// after a commit.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "inbox/notify/config.h"
#include "inbox/notify/deliver.h"
#include "inbox/notify/outbox.h"
#include "inbox/store.h"

namespace inbox::notify {

class Sender {
 public:
  // `store` must outlive the sender.
  Sender(Store& store, std::unique_ptr<Outbox> outbox, Config config);
  ~Sender();  // stops the thread, ending a send under way
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Something may be due now (called after each commit).
  void Wake();
  // For the sysop's answer page: StateLine of each of the answer's notices.
  std::vector<std::string> StateLines(int64_t answer_id);

 private:
  void Run();
  // Sends what is due; false when this process may not send.
  bool SendDue();
  // The outcomes of sends made, however long the database takes to take them.
  void Record(const std::vector<Tried>& tried);
  Outcome Try(const Notice& notice, const std::optional<Answer>& answer, int64_t now);

  Store& store_;
  std::unique_ptr<Outbox> outbox_;
  const Config config_;
  Courier courier_;  // only the sender's thread uses it
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// For serve: the store told to write notices to the outbox with each new
// answer, and a sender started; none when `config` sets no notices.
std::unique_ptr<Sender> StartNotices(Store& store, const std::string& url, const Config& config);

}  // namespace inbox::notify
