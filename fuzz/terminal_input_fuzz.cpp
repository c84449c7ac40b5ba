// libFuzzer over the terminal's key decoder: any bytes, with telnet or
// without, as UTF-8 or code page 437, in chunks at any pace. Nothing is read
// or written out of bounds, no byte gives more than one key, nothing waits
// past its deadline, and as long as no wait runs out, the keys are the same
// however the bytes are split. Over telnet, the door's answers to the option
// commands are whole commands, at most one per command received (that two
// sides following the rules settle is telnet_options_test's).
//
// Input: flags (bit 0 code page 437, bit 1 telnet), the number of chunk
// descriptors (modulo 32), the descriptors (a length of 1-128 bytes; a gap of
// 0-127 ms to the next chunk, bit 7 a look at the clock halfway), then the
// bytes, chunked by the descriptors in turn.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/frontends/terminal/telnet_options.h"
#include "platform/frontends/terminal/terminal_input.h"
#include "platform/hardware/keyboard.h"

namespace {

constexpr size_t kMaxChunk = 128;  // with what may wait, its keys fit the keyboard buffer
constexpr uint64_t kTimeout = TerminalInput::kTelnetTimeoutUs;  // the longer of the two waits

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Chunk {
  size_t length = kMaxChunk;
  uint64_t gap_us = 0;
  bool look_halfway = false;
};

void Collect(std::vector<uint16_t>& keys) {
  for (uint16_t key = 0; KeyboardPop(key);) keys.push_back(key);
}

class Decoder {
 public:
  Decoder(bool cp437, bool telnet) {
    KeyboardClear();
    KeyboardClearBreak();
    input_.SetCp437(cp437);
    input_.SetTelnet(telnet);
    if (telnet) input_.SetTelnetOptions(&options_);
    options_.Offer();
    TakeReplies(2);
  }

  void Feed(const uint8_t* bytes, size_t count, uint64_t now_us) {
    if (input_.DeadlineUs() <= now_us) timed_out_ = true;  // Feed gives up a late command itself
    input_.Feed(bytes, count, now_us);
    TakeReplies(static_cast<size_t>(std::count(bytes, bytes + count, TelnetOptions::kIac)));
    Collect(keys_);
    const uint64_t deadline = input_.DeadlineUs();
    Check(deadline == UINT64_MAX || deadline <= now_us + kTimeout);
  }

  // The front end's look at the clock: what is due is completed.
  void Tick(uint64_t now_us) {
    if (input_.DeadlineUs() <= now_us) timed_out_ = true;
    input_.Tick(now_us);
    Collect(keys_);
    Check(input_.DeadlineUs() > now_us);
  }

  // Each answer a whole option command, and no more of them than commands
  // came: each needs an IAC of its own in the bytes fed so far (the offer
  // is two of its own).
  void TakeReplies(size_t iacs) {
    iacs_ += iacs;
    const size_t count = options_.ReplyCount();
    const uint8_t* r = options_.Replies();
    Check(count % 3 == 0 && count <= TelnetOptions::kMaxReplies);
    for (size_t i = 0; i < count; i += 3) {
      Check(r[i] == TelnetOptions::kIac && r[i + 1] >= TelnetOptions::kWill &&
            r[i + 1] <= TelnetOptions::kDont);
    }
    replies_ += count / 3;
    Check(replies_ <= iacs_);
    options_.ClearReplies();
  }

  const std::vector<uint16_t>& Keys() const { return keys_; }
  uint32_t Breaks() const { return input_.Breaks(); }
  bool TimedOut() const { return timed_out_; }

 private:
  TerminalInput input_;
  TelnetOptions options_;
  size_t iacs_ = 0, replies_ = 0;
  std::vector<uint16_t> keys_;
  bool timed_out_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool cp437 = data[0] & 1, telnet = data[0] & 2;
  const size_t descriptors = std::min<size_t>(data[1] % 32, (size - 2) / 2);
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < descriptors; ++i) {
    const uint8_t length = data[2 + 2 * i], gap = data[3 + 2 * i];
    chunks.push_back({1 + length % kMaxChunk, (gap & 0x7Fu) * 1000u, (gap & 0x80) != 0});
  }
  if (chunks.empty()) chunks.push_back({});
  const uint8_t* bytes = data + 2 + 2 * descriptors;
  const size_t count = size - 2 - 2 * descriptors;

  Decoder paced(cp437, telnet);
  uint64_t now = 0;
  for (size_t at = 0, n = 0; at < count; ++n) {
    const Chunk& chunk = chunks[n % chunks.size()];
    const size_t length = std::min(chunk.length, count - at);
    paced.Feed(bytes + at, length, now);
    at += length;
    paced.Tick(now);
    if (chunk.look_halfway) paced.Tick(now + chunk.gap_us / 2);
    now += chunk.gap_us;
    paced.Tick(now);
  }
  const bool timed_out = paced.TimedOut();  // before the last wait, which runs out
  paced.Tick(now + kTimeout);
  Check(paced.Keys().size() <= count);

  // The same bytes at once (in pieces whose keys fit the keyboard buffer).
  Decoder at_once(cp437, telnet);
  for (size_t at = 0; at < count; at += kMaxChunk)
    at_once.Feed(bytes + at, std::min(kMaxChunk, count - at), 0);
  at_once.Tick(kTimeout);
  if (!timed_out) {
    Check(paced.Keys() == at_once.Keys());
    Check(paced.Breaks() == at_once.Breaks());
  }
  KeyboardClearBreak();
  return 0;
}
