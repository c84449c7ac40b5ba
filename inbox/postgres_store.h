#pragma once
// The inbox in PostgreSQL, for several serve processes (on several machines)
// sharing one database. Every process may start at once: the schema is created
// or migrated under an advisory lock. Writers take no lock of their own: each
// connection keeps its own row of counts, the digest's unique index keeps one
// copy of each answer, and the byte cap is checked against the counts' sum
// (passed at most by the groups committing at the same moment).
#include <cstdint>
#include <memory>
#include <string>

#include "inbox/store.h"

namespace inbox {

// `url` is a libpq connection URI ("postgresql://user@host:port/db?...").
// Throws StoreError when the server cannot be reached or the schema cannot be
// made. Later calls reconnect by themselves when the server went away and came
// back; while it is away they throw StoreError.
std::unique_ptr<Store> OpenPostgresStore(const std::string& url, int64_t max_bytes);
// The same for a database that holds an inbox already; throws NoInbox otherwise.
std::unique_ptr<Store> OpenExistingPostgresStore(const std::string& url);

}  // namespace inbox
