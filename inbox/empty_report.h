#pragma once
// An empty report: every answer blank, as appform writes when a caller leaves
// a form at once (no form can be left without writing its file). It is well-formed and stored like
// any other; the sysop's views mark it.
#include <cstdint>
#include <string_view>

namespace inbox {

// `form` is "artist", "coder" or "distribution"; `size` the body's bytes. A
// stored report is empty exactly when it is as long as its form's blank one:
// every answer adds bytes to it.
bool IsEmptyReport(std::string_view form, int64_t size);

}  // namespace inbox
