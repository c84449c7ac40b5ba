#pragma once
#include <string>
#include <string_view>

namespace inbox {

// `bytes` in lower-case hex.
std::string Hex(std::string_view bytes);
// SHA-256 of `bytes` in lower-case hex: what tells the same answer sent twice.
std::string Sha256Hex(std::string_view bytes);

}  // namespace inbox
