// The door's telnet negotiation: the offer, the answer to each request, no
// loop with a peer that follows the same rules, and the commands taken out of
// the key stream on the way.
#include "platform/frontends/terminal/telnet_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hardware/bios_keys.h"
#include "platform/frontends/terminal/terminal_input.h"
#include "platform/hardware/keyboard.h"

namespace {

using T = TelnetOptions;
// The tests expect the door to refuse these four whenever it is asked for them. kNaws is also the
// 0x1f of the raw subnegotiation in the last test.
constexpr uint8_t kNaws = 31, kTerminalType = 24, kBinary = 0, kLinemode = 34;

// Empties the queue as it reads it, so each call returns just what was queued since the one
// before. The length is passed explicitly because a reply may hold a zero byte: kBinary is 0.
std::string Taken(TelnetOptions& options) {
  std::string bytes(reinterpret_cast<const char*>(options.Replies()), options.ReplyCount());
  options.ClearReplies();
  return bytes;
}

// Built from a list of characters, so option 0 stays in the string as a byte instead of ending it.
std::string Command(uint8_t verb, uint8_t option) {
  return std::string{static_cast<char>(T::kIac), static_cast<char>(verb),
                     static_cast<char>(option)};
}

TEST(TelnetOptions, OffersCharacterModeAndAnswersEachRequestOnce) {
  // `received` arrives after the offer has been drained. The two flags are the door's own side,
  // which is why a client's WILL for go-ahead leaves suppress_go_ahead false.
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> received;
    std::string replies;
    bool echo, suppress_go_ahead;
  };
  const Case cases[] = {
      {"the offer taken", {{T::kDo, T::kEcho}, {T::kDo, T::kSuppressGoAhead}}, "", true, true},
      {"the offer refused: no answer",
       {{T::kDont, T::kEcho}, {T::kDont, T::kSuppressGoAhead}},
       "",
       false,
       false},
      {"asked again once on: no answer", {{T::kDo, T::kEcho}, {T::kDo, T::kEcho}}, "", true, false},
      {"switched off once on",
       {{T::kDo, T::kEcho}, {T::kDont, T::kEcho}},
       Command(T::kWont, T::kEcho),
       false,
       false},
      {"asked anew after a refusal",
       {{T::kDont, T::kEcho}, {T::kDo, T::kEcho}},
       Command(T::kWill, T::kEcho),
       true,
       false},
      {"options the door has not: refused",
       {{T::kDo, kNaws}, {T::kDo, kBinary}, {T::kDo, kLinemode}},
       Command(T::kWont, kNaws) + Command(T::kWont, kBinary) + Command(T::kWont, kLinemode),
       false,
       false},
      {"the client's own offers refused",
       {{T::kWill, kNaws}, {T::kWill, kTerminalType}},
       Command(T::kDont, kNaws) + Command(T::kDont, kTerminalType),
       false,
       false},
      {"the client's go-ahead suppressed, once",
       {{T::kWill, T::kSuppressGoAhead}, {T::kWill, T::kSuppressGoAhead}},
       Command(T::kDo, T::kSuppressGoAhead),
       false,
       false},
      {"the client's go-ahead back on",
       {{T::kWill, T::kSuppressGoAhead}, {T::kWont, T::kSuppressGoAhead}},
       Command(T::kDo, T::kSuppressGoAhead) + Command(T::kDont, T::kSuppressGoAhead),
       false,
       false},
      {"off what is off: no answer",
       {{T::kDont, kNaws}, {T::kWont, kNaws}, {T::kWont, T::kEcho}},
       "",
       false,
       false},
  };
  for (const Case& c : cases) {
    TelnetOptions options;
    options.Offer();
    // Draining the offer here leaves the later comparison with the answers alone. A DO that
    // follows agrees to this WILL, so it gets no reply.
    EXPECT_EQ(Taken(options), Command(T::kWill, T::kEcho) + Command(T::kWill, T::kSuppressGoAhead))
        << c.what;
    for (const auto& [verb, option] : c.received) options.Received(verb, option);
    EXPECT_EQ(Taken(options), c.replies) << c.what;
    EXPECT_EQ(options.Enabled(T::kEcho), c.echo) << c.what;
    EXPECT_EQ(options.Enabled(T::kSuppressGoAhead), c.suppress_go_ahead) << c.what;
  }
}

// Replies fed to the other side until both are quiet; the rounds it took.
int Exchange(TelnetOptions& door, TelnetOptions& client, int max_rounds) {
  TelnetOptions* from = &door;
  TelnetOptions* to = &client;
  for (int round = 0; round < max_rounds; ++round) {
    // Both queues must be empty: one side may be quiet while the other still has commands to
    // deliver.
    if (door.ReplyCount() == 0 && client.ReplyCount() == 0) return round;
    const std::string bytes = Taken(*from);
    // Steps over whole three-byte commands, skipping the IAC at i. Six bytes give i = 0 and 3.
    for (size_t i = 0; i + 2 < bytes.size(); i += 3)
      to->Received(static_cast<uint8_t>(bytes[i + 1]), static_cast<uint8_t>(bytes[i + 2]));
    std::swap(from, to);
  }
  // Also returned when the last permitted round was the one that brought quiet, so callers need a
  // result strictly below the limit.
  return max_rounds;
}

TEST(TelnetOptions, TwoPartiesFollowingTheRulesNeverLoop) {
  // Each side offers what it wants and asks the other for every option.
  TelnetOptions door, client;
  door.Offer();
  client.Offer();
  // The counter is an int because a uint8_t would wrap at 255 and never end the loop.
  for (int option = 0; option < 256; ++option) {
    door.Received(T::kDo, static_cast<uint8_t>(option));
    door.Received(T::kWill, static_cast<uint8_t>(option));
  }
  EXPECT_LT(Exchange(door, client, 50), 50);
  EXPECT_LE(door.ReplyCount(), T::kMaxReplies);
}

TEST(TelnetOptions, AClientAskingOverAndOverGetsAFewAnswersOnly) {
  TelnetOptions options;
  options.Offer();
  Taken(options);
  std::string replies;
  // In the first pass DO agrees to the offer silently and DONT draws a WONT; later passes draw
  // answers until the limit stops them, though the requests keep coming.
  for (int i = 0; i < 1000; ++i) {
    options.Received(T::kWill, kTerminalType);  // refused each time
    options.Received(T::kDo, T::kEcho);         // on, then off again
    options.Received(T::kDont, T::kEcho);
    replies += Taken(options);
  }
  size_t refusals = 0;
  for (size_t at = 0;
       (at = replies.find(Command(T::kDont, kTerminalType), at)) != std::string::npos; at += 3)
    ++refusals;
  EXPECT_EQ(refusals, T::kMaxAnswers);
  // The offer was one answer of ECHO's: the door's side has three more.
  EXPECT_EQ(std::count(replies.begin(), replies.end(), '\xfc') +
                std::count(replies.begin(), replies.end(), '\xfb'),
            T::kMaxAnswers - 1);
  // Nothing else was sent: with a limit of four, four refusals and three echo answers make 7
  // commands, 21 bytes.
  EXPECT_EQ(replies.size(), (2 * T::kMaxAnswers - 1) * 3u);
  // What it last told the client is what holds.
  EXPECT_EQ(options.Enabled(T::kEcho), replies[replies.size() - 2] == '\xfb');
}

TEST(TelnetOptions, TheKeyStreamHandsItsCommandsOverAndKeepsItsKeys) {
  // The key queue is shared by the whole program, so keys left by another test would show up here.
  KeyboardClear();
  TerminalInput input;
  TelnetOptions options;
  input.SetTelnet(true);
  input.SetCp437(true);
  input.SetTelnetOptions(&options);
  options.Offer();
  Taken(options);
  // The explicit lengths 9 and 3 keep the zero bytes, where a plain literal would be cut short.
  // The doubled 0xff stands for one 0xFF key, and CR NUL for one Enter.
  const std::string bytes = Command(T::kDo, T::kEcho) + "a" + Command(T::kWill, kNaws) +
                            std::string("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 9) + "b\xff\xff" +
                            Command(T::kDo, kTerminalType) + std::string("\r\0c", 3);
  input.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
  // The bytes came in at time 0, so this is one microsecond past the timeout.
  input.Tick(TerminalInput::kTelnetTimeoutUs + 1);
  std::vector<uint16_t> keys;
  for (uint16_t k = 0; KeyboardPop(k);) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<uint16_t>{KeyChar('a'), KeyChar('b'), KeyChar(0xFF),
                                         KeyChar(13, 0x1C), KeyChar('c')}));
  // DO ECHO only confirms the offer and the subnegotiation gets no answer, which leaves two
  // refusals in the order asked.
  EXPECT_EQ(Taken(options), Command(T::kDont, kNaws) + Command(T::kWont, kTerminalType));
  EXPECT_TRUE(options.Enabled(T::kEcho));
}

}  // namespace
