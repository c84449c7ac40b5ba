#include "inbox/writer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace inbox {

void OutageLog::Failed(const std::string& why, size_t answers) {
  std::lock_guard lock(mutex_);
  if (!down_) {
    down_ = true;
    refused_ = 0;
    since_ = std::chrono::steady_clock::now();
    // One line, whatever the database said (libpq's messages run over several).
    std::string line;
    for (const char c : why) {
      if (c != '\n' && c != '\t')
        line += c;
      else if (!line.empty() && line.back() != ' ')
        line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(stderr, "vexa-inbox: the database fails, answers get 503 until it works: %s\n",
                 line.c_str());
  }
  refused_ += answers;
}

void OutageLog::Worked() {
  std::lock_guard lock(mutex_);
  if (!down_) return;
  down_ = false;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_)
          .count();
  std::fprintf(stderr,
               "vexa-inbox: the database works again after %lld s; %llu answers got 503 "
               "meanwhile\n",
               static_cast<long long>(seconds), static_cast<unsigned long long>(refused_));
}

Writer::Writer(Store& store)
    : store_(store), most_leaders_(std::max<size_t>(1, store.GroupsAtOnce())) {}

Writer::~Writer() {
  Stop();
}

void Writer::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  idle_.wait(lock, [&] { return leaders_ == 0 && queue_.empty(); });
}

size_t Writer::Waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Stored Writer::Add(const NewAnswer& answer) {
  thread_local Pending pending;
  pending.answer = &answer;
  pending.state.store(kWaiting, std::memory_order_relaxed);
  pending.error = nullptr;
  Pending* leader = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw StoreError("the inbox is shutting down");
    queue_.push_back(&pending);
    leader = HandOn();
  }
  bool leads = leader == &pending;
  if (!leads) {
    Pass(leader);
    pending.state.wait(kWaiting, std::memory_order_acquire);
    leads = pending.state.load(std::memory_order_acquire) == kLeads;
  }
  if (leads) Lead(pending);
  if (pending.error) std::rethrow_exception(pending.error);
  return pending.result;
}

Writer::Pending* Writer::HandOn() {
  if (holding_ || queue_.empty() || leaders_ >= most_leaders_) return nullptr;
  Pending* next = queue_.front();
  ++leaders_;
  holding_ = true;
  next->group.swap(queue_);
  return next;
}

void Writer::Pass(Pending* leader) {
  if (leader == nullptr) return;
  leader->state.store(kLeads, std::memory_order_release);
  leader->state.notify_one();
}

void Writer::Lead(Pending& mine) {
  // The group was handed over with the lead, under the lock: two leaders
  // never take the same answers, nor an answer its leader.
  std::deque<Pending*> group;
  group.swap(mine.group);
  // The next group is committed by the first of it, not by this thread,
  // whose own answer is done; it is cut once the store lets go of the
  // database, so it holds all that came while this one was written.
  bool let_go = false;
  const auto next = [&] {
    Pending* leader = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (let_go) return;
      let_go = true;
      holding_ = false;
      leader = HandOn();
    }
    Pass(leader);
  };
  Commit(group, next);
  next();  // if the store never said (a failure, or a group tried one by one)
  // Notices: wake their sender, before this group's threads (it must not block).
  if (after_commit_) after_commit_();
  Pending* leader = nullptr;
  {
    std::lock_guard lock(mutex_);
    --leaders_;
    leader = HandOn();  // it waited for a group to end, not for the database
    if (leaders_ == 0 && queue_.empty()) idle_.notify_all();
  }
  Pass(leader);
  for (Pending* p : group) {
    if (p == &mine) continue;
    p->state.store(kDone, std::memory_order_release);
    p->state.notify_one();
  }
}

void Writer::Commit(const std::deque<Pending*>& group, const std::function<void()>& written) {
  std::vector<NewAnswer> answers;
  answers.reserve(group.size());
  for (const Pending* p : group) answers.push_back(*p->answer);
  try {
    const std::vector<Stored> stored = store_.AddGroup(answers, written);
    for (size_t i = 0; i < group.size(); ++i) group[i]->result = stored[i];
    outage_.Worked();
    return;
  } catch (const StoreFull&) {
    outage_.Worked();
    if (group.size() == 1) {
      group[0]->error = std::current_exception();
      return;
    }
    // The group as a whole went past the cap: each on its own may still fit.
  } catch (const std::exception& e) {
    outage_.Failed(e.what(), group.size());
    for (Pending* p : group) p->error = std::current_exception();
    return;
  }
  for (Pending* p : group) {
    try {
      p->result = store_.AddAll({*p->answer})[0];
    } catch (const StoreFull&) {
      p->error = std::current_exception();
    } catch (const std::exception& e) {
      outage_.Failed(e.what(), 1);
      p->error = std::current_exception();
    }
  }
}

}  // namespace inbox
