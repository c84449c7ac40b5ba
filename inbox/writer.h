#pragma once
// Group commit: the request threads queue their answers; whichever finds no
// commit under way stores everything queued meanwhile in one transaction in
// its own thread, wakes each of the group with its answer's id, and hands the
// next group to the first thread waiting. One sync to disk serves the group,
// and no thread is woken that has nothing to do.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "inbox/store.h"

namespace inbox {

// One line when the database starts failing and one when it works again,
// with how many answers it refused meanwhile, rather than one per answer.
class OutageLog {
 public:
  void Failed(const std::string& why, size_t answers);
  void Worked();

 private:
  std::mutex mutex_;
  bool down_ = false;
  uint64_t refused_ = 0;
  std::chrono::steady_clock::time_point since_;
};

class Writer {
 public:
  explicit Writer(Store& store);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Returns once the answer is committed. Throws StoreFull or StoreError as
  // the store did, StoreError once stopped.
  Stored Add(const NewAnswer& answer);
  // Returns once what is queued is committed; later Adds fail.
  void Stop();
  // Answers waiting for the next group (for tests of the grouping).
  size_t Waiting();
  // Called by the leading thread after each group's commit, maybe by several
  // at once (serve's notices: wake their sender). Set before the first Add;
  // it must not block.
  void OnCommit(std::function<void()> after_commit) { after_commit_ = std::move(after_commit); }

 private:
  // A request thread's place in the queue, one for each thread (it waits for
  // one answer at a time) so that a late wake-up never meets a freed object.
  // The leader fills in the result, then sets `state` and wakes its thread
  // alone: no lock to fight over on the way out.
  enum State : int { kWaiting, kDone, kLeads };
  struct Pending {
    const NewAnswer* answer = nullptr;
    std::atomic<int> state = kWaiting;
    Stored result{};
    std::exception_ptr error;
    std::deque<Pending*> group;  // handed over with the lead
  };
  // Commits the queue as one group while this thread leads; `mine` is its own.
  void Lead(Pending& mine);
  void Commit(const std::deque<Pending*>& group, const std::function<void()>& written);
  // Under the lock: the queue as the next group, to its first thread, when
  // no group holds the database and fewer than most_leaders_ are in flight.
  Pending* HandOn();
  // Wakes the thread HandOn chose (if any) to lead.
  static void Pass(Pending* leader);

  Store& store_;
  OutageLog outage_;
  std::mutex mutex_;
  std::condition_variable idle_;  // no commit under way (for Stop)
  std::deque<Pending*> queue_;
  const size_t most_leaders_;  // groups in flight at once (Store::GroupsAtOnce)
  size_t leaders_ = 0;
  bool holding_ = false;  // a group holds the database (Store::AddGroup)
  bool stopping_ = false;
  std::function<void()> after_commit_;
};

}  // namespace inbox
