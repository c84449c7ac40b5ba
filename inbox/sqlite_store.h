#pragma once
// The embedded store: one SQLite file, written through its write-ahead log
// with every commit synced, so an answer acknowledged survives a crash or a
// power cut.
#include <cstdint>
#include <memory>
#include <string>

#include "inbox/store.h"

namespace inbox {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, int64_t max_bytes,
                                       const OpenOptions& options = {});
// The same for a file that is an inbox already; throws NoInbox otherwise.
std::unique_ptr<Store> OpenExistingSqliteStore(const std::string& path,
                                               const OpenOptions& options = {});

}  // namespace inbox
