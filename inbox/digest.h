#pragma once
#include <string>
#include <string_view>

namespace inbox {

// SHA-256 of `bytes` in lower-case hex: what tells the same answer sent twice.
std::string Sha256Hex(std::string_view bytes);

}  // namespace inbox
