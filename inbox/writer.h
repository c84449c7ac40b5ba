#pragma once
// Group commit: the request threads hand their answers to one writer thread,
// which stores everything that arrived meanwhile in one transaction and then
// wakes each of them with its answer's id. One sync to disk serves the group.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "inbox/store.h"

namespace inbox {

class Writer {
 public:
  explicit Writer(Store& store);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Returns once the answer is committed. Throws StoreFull or StoreError as
  // the store did, StoreError once stopped.
  Stored Add(const NewAnswer& answer);
  // Commits what is queued, then ends the thread; later Adds fail.
  void Stop();
  // Answers waiting for the next group (for tests of the grouping).
  size_t Waiting();
  // Called on the writer's thread after each commit (serve's notices: wake
  // their sender). Set before the first Add; it must not block.
  void OnCommit(std::function<void()> after_commit) { after_commit_ = std::move(after_commit); }

 private:
  struct Pending {
    const NewAnswer* answer;
    bool done = false;
    Stored result{};
    std::exception_ptr error;
  };
  void Run();
  void Commit(const std::deque<Pending*>& group);

  Store& store_;
  std::mutex mutex_;
  std::condition_variable queued_, committed_;
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  std::function<void()> after_commit_;
  std::thread thread_;
};

}  // namespace inbox
