// The sysop's password hash: Argon2id encoded strings that verify the right
// password only.
#include <argon2.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "inbox/password.h"

namespace {

using namespace std::string_literals;

// An encoded string made by the library itself, with costs of its own.
std::string EncodeWith(argon2_type type, uint32_t time_cost, uint32_t memory_kib,
                       const std::string& password) {
  const std::string salt = "sixteen byte slt";
  // argon2_encodedlen counts the closing NUL as well, so the buffer is one byte longer than the
  // text. The return cuts at the first NUL, since a leftover one would make the string differ from
  // a real encoded hash.
  std::string encoded(argon2_encodedlen(time_cost, memory_kib, 1, salt.size(), 32, type), '\0');
  int result = argon2_hash(time_cost, memory_kib, 1, password.data(), password.size(), salt.data(),
                           salt.size(), nullptr, 32, encoded.data(), encoded.size(), type,
                           ARGON2_VERSION_NUMBER);
  EXPECT_EQ(result, ARGON2_OK);
  return encoded.substr(0, encoded.find('\0'));
}

TEST(SysopPassword, VerifiesOnlyTheSamePassword) {
  // The space after \x93 ends that escape; a letter b straight after it would be read as another
  // hex digit.
  const std::string password = "correct horse \xE2\x9C\x93 battery\x01"s;
  const std::string encoded = inbox::HashPassword(password);
  EXPECT_TRUE(encoded.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << encoded;
  EXPECT_TRUE(inbox::VerifyPassword(encoded, password));

  // Near misses: a prefix, a changed case, one byte more, one byte less. The two with a NUL catch
  // a check that stops at C string ends, where password + '\0' would pass as the password itself.
  const std::string wrong[] = {
      ""s,
      "correct horse"s,
      "Correct horse \xE2\x9C\x93 battery\x01"s,
      password + "x",
      password.substr(0, password.size() - 1),
      password + '\0',
      "\0"s + password,
  };
  for (const std::string& attempt : wrong)
    EXPECT_FALSE(inbox::VerifyPassword(encoded, attempt)) << testing::PrintToString(attempt);
}

TEST(SysopPassword, BytesAfterANulCount) {
  // The s suffix keeps all three bytes. A plain literal would convert only up to the NUL, leaving
  // "a".
  const std::string encoded = inbox::HashPassword("a\0b"s);
  EXPECT_TRUE(inbox::VerifyPassword(encoded, "a\0b"s));
  EXPECT_FALSE(inbox::VerifyPassword(encoded, "a"s));
  EXPECT_FALSE(inbox::VerifyPassword(encoded, "a\0c"s));
}

TEST(SysopPassword, EachHashHasItsOwnSalt) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::string encoded = inbox::HashPassword("same");
    EXPECT_TRUE(inbox::VerifyPassword(encoded, "same"));
    seen.insert(encoded);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SysopPassword, EmptyPasswordIsAPasswordLikeAnyOther) {
  const std::string encoded = inbox::HashPassword("");
  EXPECT_TRUE(inbox::VerifyPassword(encoded, ""));
  EXPECT_FALSE(inbox::VerifyPassword(encoded, " "));
}

TEST(SysopPassword, AHashWithOtherCostsStillVerifies) {
  // One pass over 64 KiB, where HashPassword uses two over 19456, so verifying has to take the
  // costs from the string.
  const std::string encoded = EncodeWith(Argon2_id, 1, 64, "older");
  ASSERT_TRUE(encoded.starts_with("$argon2id$v=19$m=64,t=1,p=1$")) << encoded;
  EXPECT_TRUE(inbox::VerifyPassword(encoded, "older"));
  EXPECT_FALSE(inbox::VerifyPassword(encoded, "newer"));
}

TEST(SysopPassword, RefusesWhatIsNotAnArgon2idString) {
  const std::string good = inbox::HashPassword("pw");
  std::string flipped = good;
  // A last character that is already 'A' becomes 'B', so the string differs from the good one in
  // every run.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The Argon2i and Argon2d strings are true hashes of "pw", refused for their type alone.
  const std::string cases[] = {
      ""s,
      "pw"s,
      EncodeWith(Argon2_i, 2, 64, "pw"),
      EncodeWith(Argon2_d, 2, 64, "pw"),
      good.substr(0, good.size() - 4),
      good.substr(0, good.rfind('$')),
      flipped,
      good + "\0"s,
      " " + good,
      "$argon2id$v=19$m=19456,t=2,p=1$$"s,
  };
  for (const std::string& encoded : cases)
    EXPECT_FALSE(inbox::VerifyPassword(encoded, "pw")) << testing::PrintToString(encoded);
  // The unaltered string still verifies, so the refusals above come from the alterations.
  EXPECT_TRUE(inbox::VerifyPassword(good, "pw"));
}

TEST(SysopPassword, RandomBytesAreFreshEachCall) {
  EXPECT_EQ(inbox::RandomBytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string bytes = inbox::RandomBytes(32);
    EXPECT_EQ(bytes.size(), 32u);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(inbox::RandomBytes(100000).size(), 100000u);
}

}  // namespace
