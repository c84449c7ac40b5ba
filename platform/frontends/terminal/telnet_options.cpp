#include "platform/frontends/terminal/telnet_options.h"

#include <cstring>

void TelnetOptions::Send(uint8_t verb, uint8_t option) {
  uint8_t& answers = verb == kWill || verb == kWont ? answers_us_[option] : answers_them_[option];
  if (answers == kMaxAnswers || count_ + 3 > kMaxReplies) return;
  ++answers;
  replies_[count_++] = kIac;
  replies_[count_++] = verb;
  replies_[count_++] = option;
}

void TelnetOptions::Offer() {
  constexpr uint8_t kOffered[] = {kEcho, kSuppressGoAhead};
  for (uint8_t option : kOffered) {
    if (us_[option] != State::kNo) continue;
    us_[option] = State::kWantYes;
    Send(kWill, option);
  }
}

void TelnetOptions::Received(uint8_t verb, uint8_t option) {
  State& us = us_[option];
  State& them = them_[option];
  switch (verb) {
    case kDo:  // the client asks the door to enable, or agrees to its offer
      if (us == State::kWantYes) {
        us = State::kYes;
      } else if (us == State::kNo) {
        if (Wanted(option) && Answerable(answers_us_[option])) {
          us = State::kYes;
          Send(kWill, option);
        } else {
          Send(kWont, option);
        }
      }
      break;
    case kDont:  // the client refuses, or asks the door to disable
      if (us == State::kYes) {
        if (!Answerable(answers_us_[option])) break;  // stays on: the answer could not go
        Send(kWont, option);
      }
      us = State::kNo;  // a refused offer (kWantYes) gets no answer
      break;
    case kWill:  // the client offers an option of its own side
      // It may suppress go-ahead too; the door needs nothing else of it.
      if (them == State::kNo) {
        if (option == kSuppressGoAhead && Answerable(answers_them_[option])) {
          them = State::kYes;
          Send(kDo, option);
        } else {
          Send(kDont, option);
        }
      }
      break;
    case kWont:
      if (them == State::kYes) {
        if (!Answerable(answers_them_[option])) break;
        Send(kDont, option);
      }
      them = State::kNo;
      break;
    default:
      break;
  }
}

void TelnetOptions::TakeReplies(size_t count) {
  if (count >= count_) {
    count_ = 0;
    return;
  }
  std::memmove(replies_, replies_ + count, count_ - count);
  count_ -= count;
}
