#include "inbox/writer.h"

#include <vector>

namespace inbox {

Writer::Writer(Store& store) : store_(store), thread_([this] { Run(); }) {}

Writer::~Writer() {
  Stop();
}

void Writer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t Writer::Waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Stored Writer::Add(const NewAnswer& answer) {
  Pending pending{&answer, false, {}, nullptr};
  std::unique_lock lock(mutex_);
  if (stopping_) throw StoreError("the inbox is shutting down");
  queue_.push_back(&pending);
  queued_.notify_one();
  committed_.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
  return pending.result;
}

void Writer::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to commit
    std::deque<Pending*> group;
    group.swap(queue_);
    lock.unlock();
    Commit(group);
    if (after_commit_) after_commit_();
    lock.lock();
    for (Pending* p : group) p->done = true;
    committed_.notify_all();
  }
}

void Writer::Commit(const std::deque<Pending*>& group) {
  std::vector<NewAnswer> answers;
  for (const Pending* p : group) answers.push_back(*p->answer);
  try {
    const std::vector<Stored> stored = store_.AddAll(answers);
    for (size_t i = 0; i < group.size(); ++i) group[i]->result = stored[i];
    return;
  } catch (const StoreFull&) {
    if (group.size() == 1) {
      group[0]->error = std::current_exception();
      return;
    }
    // The group as a whole went past the cap: each on its own may still fit.
  } catch (...) {
    for (Pending* p : group) p->error = std::current_exception();
    return;
  }
  for (Pending* p : group) {
    try {
      p->result = store_.AddAll({*p->answer})[0];
    } catch (...) {
      p->error = std::current_exception();
    }
  }
}

}  // namespace inbox
