#pragma once
// The sysop's password, kept only as an Argon2id encoded string
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"): the string carries its own
// salt and costs, so a hash made with other costs still verifies.
#include <cstddef>
#include <string>
#include <string_view>

namespace inbox {

// A fresh random salt for each call: the same password hashes differently
// each time. Throws std::runtime_error when the system gives no randomness or
// memory for the hash.
std::string HashPassword(std::string_view password);
// False for a wrong password and for anything that is not an Argon2id
// encoded string.
bool VerifyPassword(std::string_view encoded, std::string_view password);

// `count` bytes from the kernel's random source (salts, session tokens).
// Throws std::runtime_error when it cannot give them.
std::string RandomBytes(size_t count);

}  // namespace inbox
