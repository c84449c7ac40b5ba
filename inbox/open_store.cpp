/*
 * Picks the storage backend from the URL's scheme and hands back its store; a URL of neither kind
 * throws StoreError.
 */
#include "inbox/postgres_store.h"
#include "inbox/sqlite_store.h"
#include "inbox/store.h"

namespace inbox {

std::unique_ptr<Store> OpenStore(const std::string& url, int64_t max_bytes) {
  return OpenStore(url, max_bytes, OpenOptions{});
}

std::unique_ptr<Store> OpenStore(const std::string& url, int64_t max_bytes,
                                 const OpenOptions& options) {
  const std::string sqlite = "sqlite:";
  // Searching from position 0 matches only a prefix: "sqlite:a.db" leaves the path "a.db".
  if (url.rfind(sqlite, 0) == 0) {
    const std::string path = url.substr(sqlite.size());
    if (path.empty()) throw StoreError("no file named in " + url + " (sqlite:PATH)");
    return OpenSqliteStore(path, max_bytes, options);
  }
  // The URL goes on whole, since libpq parses it itself; `options` reach only SQLite.
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
    return OpenPostgresStore(url, max_bytes);
  throw StoreError("unknown database " + url + " (sqlite:PATH or postgresql://...)");
}

}  // namespace inbox
