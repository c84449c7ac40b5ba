#include "inbox/password.h"

#include <argon2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace inbox {
namespace {

// OWASP's recommended minimum for Argon2id: 19 MiB, two passes, one lane.
// Some tens of milliseconds a hash; logins are rate limited besides.
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryCostKiB = 19 * 1024;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$";

}  // namespace

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the system");
    }
    filled += static_cast<size_t>(got);
  }
  return bytes;
}

std::string HashPassword(std::string_view password) {
  std::string salt = RandomBytes(kSaltBytes);
  std::string encoded(
      argon2_encodedlen(kTimeCost, kMemoryCostKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id),
      '\0');
  int result =
      argon2id_hash_encoded(kTimeCost, kMemoryCostKiB, kLanes, password.data(), password.size(),
                            salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (result != ARGON2_OK)
    throw std::runtime_error(std::string("password hash failed: ") + argon2_error_message(result));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool VerifyPassword(std::string_view encoded, std::string_view password) {
  // Only our own kind of string: another variant or a bare hash is not a
  // password that was ever set.
  if (!encoded.starts_with(kPrefix) || encoded.find('\0') != std::string_view::npos) return false;
  std::string terminated(encoded);
  return argon2id_verify(terminated.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace inbox
