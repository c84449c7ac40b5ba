#pragma once
// The door's side of telnet option negotiation (RFC 854, 855; the
// loop-free rules of RFC 1143): at start it offers to echo and to suppress
// go-ahead, which puts a telnet client in character mode with no local
// echo; every other option either side asks for is refused. A request
// that asks for the state an option already has gets no answer, so two
// parties that both follow the rules never loop. A client that negotiates
// nothing is served all the same: the offer is only an offer.
//
// The replies are collected in a small buffer of their own for the front
// end to send; each command received adds at most one reply of 3 bytes, and
// each option is answered at most kMaxAnswers times a side: a client that
// asks again and again (a flood) gets no more, so the replies of a whole
// call stay within a few kilobytes however much it sends.
#include <cstddef>
#include <cstdint>

class TelnetOptions {
 public:
  static constexpr uint8_t kIac = 0xFF, kWill = 0xFB, kWont = 0xFC, kDo = 0xFD, kDont = 0xFE;
  static constexpr uint8_t kEcho = 1, kSuppressGoAhead = 3;
  // Replies kept at most: the rest of a flood of requests is dropped, the
  // client's own state of those options stays as it was (off).
  static constexpr size_t kMaxReplies = 256;
  static constexpr uint8_t kMaxAnswers = 4;

  // Queues the offer: IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD.
  void Offer();
  // A command IAC `verb` `option` from the client (verb WILL, WONT, DO or DONT).
  void Received(uint8_t verb, uint8_t option);
  // The bytes to send, then forgotten.
  const uint8_t* Replies() const { return replies_; }
  size_t ReplyCount() const { return count_; }
  void ClearReplies() { count_ = 0; }
  // The first `count` bytes sent.
  void TakeReplies(size_t count);
  // Whether the door has the option on its side (WILL answered by DO).
  bool Enabled(uint8_t option) const { return us_[option] == State::kYes; }

 private:
  enum class State : uint8_t { kNo, kYes, kWantYes };
  static bool Wanted(uint8_t option) { return option == kEcho || option == kSuppressGoAhead; }
  // Whether an answer of an option's side may still go: a change of state
  // is made only with the answer that tells the client.
  bool Answerable(uint8_t answers) const {
    return answers < kMaxAnswers && count_ + 3 <= kMaxReplies;
  }
  // Queues IAC `verb` `option`, unless the option has had its answers.
  void Send(uint8_t verb, uint8_t option);

  State us_[256] = {};    // options on the door's side
  State them_[256] = {};  // options on the client's side
  uint8_t answers_us_[256] = {}, answers_them_[256] = {};
  uint8_t replies_[kMaxReplies] = {};
  size_t count_ = 0;
};
