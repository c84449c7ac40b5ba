// The key script's items, good and bad, as the headless front end takes them.
#include "platform/settings/key_script.h"

#include <gtest/gtest.h>

#include "platform/hardware/bios_keys.h"
#include "platform/hardware/keyboard.h"

namespace {

// One row: a script holding a single item and the fields its parsed form must have. All four
// fields are compared, so a row spells out 0 or an empty text where its kind has no use for the
// field.
struct Good {
  const char* item;
  KeyItemKind kind;
  // Zero in the rows that are not kKey, ctrl-break among them: it is told by its kind alone.
  uint16_t key;
  // Microseconds, though a script counts in milliseconds: wait:1500 gives 1500 * 1000 = 1'500'000.
  uint64_t wait_us;
  // Keeps the case it was written in even where the word before the colon may have any:
  // DUMP:Exit.dump gives Exit.dump. Quoted text comes without its quotes.
  const char* text;
};

// Character codes follow the C prefixes: 65, 0x41 (4 * 16 + 1) and 0101 (64 + 1) are all 'A'. The
// function keys are not one run: f1 to F10 are 59 to 68, but f11 goes on at 133. The rows with 0,
// 1 and 255 hold the ends of the ranges.
const Good kGood[] = {
    {"enter", KeyItemKind::kKey, KeyChar(13, 0x1C), 0, ""},
    {"ENTER", KeyItemKind::kKey, KeyChar(13, 0x1C), 0, ""},
    {"ctrl-enter", KeyItemKind::kKey, KeyChar(10, 0x1C), 0, ""},
    {"space", KeyItemKind::kKey, KeyChar(' ', 0x39), 0, ""},
    {"tab", KeyItemKind::kKey, KeyChar(9, 0x0F), 0, ""},
    {"pgdn", KeyItemKind::kKey, KeyExtended(kScanPageDown), 0, ""},
    {"f1", KeyItemKind::kKey, KeyExtended(59), 0, ""},
    {"F10", KeyItemKind::kKey, KeyExtended(68), 0, ""},
    {"f11", KeyItemKind::kKey, KeyExtended(133), 0, ""},
    {"f12", KeyItemKind::kKey, KeyExtended(134), 0, ""},
    {"ctrl-a", KeyItemKind::kKey, KeyChar(1), 0, ""},
    {"ctrl-Z", KeyItemKind::kKey, KeyChar(26), 0, ""},
    {"ctrl-break", KeyItemKind::kBreak, 0, 0, ""},
    {"char:65", KeyItemKind::kKey, KeyChar('A'), 0, ""},
    {"char:0x41", KeyItemKind::kKey, KeyChar('A'), 0, ""},
    {"CHAR:0X41", KeyItemKind::kKey, KeyChar('A'), 0, ""},
    {"char:0101", KeyItemKind::kKey, KeyChar('A'), 0, ""},
    {"char:0", KeyItemKind::kKey, KeyChar(0), 0, ""},
    {"char:255", KeyItemKind::kKey, KeyChar(255), 0, ""},
    {"scan:1", KeyItemKind::kKey, KeyExtended(1), 0, ""},
    {"scan:0x48", KeyItemKind::kKey, KeyExtended(kScanUp), 0, ""},
    {"scan:255", KeyItemKind::kKey, KeyExtended(255), 0, ""},
    {"wait:0", KeyItemKind::kWait, 0, 0, ""},
    {"wait:1500", KeyItemKind::kWait, 0, 1'500'000, ""},
    {"Wait:010", KeyItemKind::kWait, 0, 10'000, ""},  // milliseconds are decimal
    {"idle", KeyItemKind::kIdle, 0, 0, ""},
    {"snap:Shot.PNG", KeyItemKind::kSnap, 0, 0, "Shot.PNG"},
    {"DUMP:Exit.dump", KeyItemKind::kDump, 0, 0, "Exit.dump"},
    {"x", KeyItemKind::kKey, KeyChar('x'), 0, ""},
    {"X", KeyItemKind::kKey, KeyChar('X'), 0, ""},
    {"\"Hi there\"", KeyItemKind::kText, 0, 0, "Hi there"},
};

TEST(KeyScriptTest, EachGoodItemIsTheKeyOrActionItNames) {
  for (const Good& g : kGood) {
    std::vector<KeyItem> items;
    std::string why;
    ASSERT_TRUE(ParseKeyScript(g.item, items, why)) << g.item << ": " << why;
    // Must hold before items[0] is read; an ASSERT ends the whole test here, so the rows after a
    // failing one are not tried.
    ASSERT_EQ(items.size(), 1u) << g.item;
    EXPECT_EQ(items[0].kind, g.kind) << g.item;
    EXPECT_EQ(items[0].key, g.key) << g.item;
    EXPECT_EQ(items[0].wait_us, g.wait_us) << g.item;
    EXPECT_EQ(items[0].text, g.text) << g.item;
  }
}

// Every key the BIOS map names for scripts is its plain word.
TEST(KeyScriptTest, TheBiosMapsNamesAreTheScriptsWords) {
  int named = 0;
  for (const BiosKeyWords& key : kBiosKeyWords) {
    // A key without a script word cannot be written by name, so there is nothing to parse.
    if (key.script == nullptr) continue;
    ++named;
    std::vector<KeyItem> items;
    std::string why;
    ASSERT_TRUE(ParseKeyScript(key.script, items, why)) << key.script << ": " << why;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].key, key.plain) << key.script;
  }
  // The loop alone would still pass if a key lost its script word, or if the map were empty; the
  // count catches both.
  EXPECT_EQ(named, 14);  // every key of the map but the keypad's Enter
}

struct Bad {
  const char* item;
  // Only a part of the message, looked for with find, so a row may stop at "wait takes" once
  // another row has the full wording.
  const char* why;
};

// Many rows sit just past a limit: 256 and 0x100 are one over 255, and scan:0 is one under 1. In
// char:08 the leading 0 means octal, which has no digit 8. The twenty nines do not fit in 64 bits
// and must be refused, not wrapped to some short wait. The \xC3\xA9 row is one letter in UTF-8 but
// two bytes, so it is no single-character item.
const Bad kBad[] = {
    {"wait:abc", "item \"wait:abc\": wait takes a whole number of milliseconds"},
    {"wait:3s", "item \"wait:3s\": wait takes a whole number of milliseconds"},
    {"wait:", "item \"wait:\": wait takes"},
    {"wait:-1", "item \"wait:-1\": wait takes"},
    {"wait:0x10", "item \"wait:0x10\": wait takes"},
    {"wait:1e3", "item \"wait:1e3\": wait takes"},
    {"wait:99999999999999999999", "item \"wait:99999999999999999999\": wait takes"},
    {"char:999", "item \"char:999\": char takes a character code from 0 to 255"},
    {"char:256", "item \"char:256\": char takes a character code from 0 to 255"},
    {"char:0x100", "item \"char:0x100\": char takes"},
    {"char:abc", "item \"char:abc\": char takes a character code from 0 to 255"},
    {"char:", "item \"char:\": char takes"},
    {"char:0x", "item \"char:0x\": char takes"},
    {"char:08", "item \"char:08\": char takes"},
    {"char:65x", "item \"char:65x\": char takes"},
    {"scan:0", "item \"scan:0\": scan takes a scan code from 1 to 255"},
    {"scan:256", "item \"scan:256\": scan takes a scan code from 1 to 255"},
    {"scan:up", "item \"scan:up\": scan takes"},
    {"f1x", "unknown item \"f1x\""},
    {"f0", "unknown item \"f0\""},
    {"f01", "unknown item \"f01\""},
    {"f13", "unknown item \"f13\""},
    {"ctrl-", "unknown item \"ctrl-\""},
    {"ctrl-1", "unknown item \"ctrl-1\""},
    {"ctrl-ab", "unknown item \"ctrl-ab\""},
    {"entr", "unknown item \"entr\""},
    {"snap:", "item \"snap:\": snap takes a file name"},
    {"dump:", "item \"dump:\": dump takes a file name"},
    {"\xC3\xA9", "unknown item \"\xC3\xA9\""},
    {"\"open", "unterminated text \"open"},
};

TEST(KeyScriptTest, ABadItemIsNamedWithWhatItShouldBe) {
  for (const Bad& b : kBad) {
    std::vector<KeyItem> items;
    std::string why;
    // EXPECT, not ASSERT, so one wrongly accepted item does not hide the rows after it.
    EXPECT_FALSE(ParseKeyScript(b.item, items, why)) << b.item;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.item << ": " << why;
  }
}

// Items between blanks of any kind; the first bad one ends the parse.
TEST(KeyScriptTest, AScriptIsItemsBetweenBlanks) {
  std::vector<KeyItem> items;
  std::string why;
  // Spaces, a tab and a newline all separate items, while the blank inside the quotes belongs to
  // the text. The closing quote ends its item by itself, so the x right behind it is the fourth.
  ASSERT_TRUE(ParseKeyScript("  p\twait:10\n\"a b\"x  ", items, why)) << why;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].key, KeyChar('p'));
  EXPECT_EQ(items[1].wait_us, 10'000u);
  EXPECT_EQ(items[2].text, "a b");
  EXPECT_EQ(items[3].key, KeyChar('x'));
  // Two items are bad here, f1x and wait:abc; the message has to name the first.
  EXPECT_FALSE(ParseKeyScript("p wait:10 f1x wait:abc", items, why));
  EXPECT_NE(why.find("\"f1x\""), std::string::npos) << why;
  EXPECT_TRUE(ParseKeyScript("", items, why));
  // The same vector held four items after the first parse, so it is empty here only if parsing
  // replaces what was there instead of adding to it.
  EXPECT_TRUE(items.empty());
}

}  // namespace
