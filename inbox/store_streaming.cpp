// What every store can do with the interface's older calls: the command line's
// streaming in its simplest form, and opening only what is there.
#include "inbox/postgres_store.h"
#include "inbox/sqlite_store.h"
#include "inbox/store.h"

namespace inbox {

void Store::ForEachSummary(const std::function<void(const AnswerSummary&)>& each) {
  for (const AnswerSummary& summary : List()) each(summary);
}

int64_t Store::ForEachAnswer(const std::function<void(const Answer&)>& each) {
  std::vector<AnswerSummary> list = List();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (const std::optional<Answer> answer = Get(it->id)) each(*answer);
  }
  return 0;
}

std::vector<Stored> Store::Restore(const std::vector<RestoredAnswer>&) {
  throw StoreError("this store cannot restore answers");
}

std::unique_ptr<Store> OpenExistingStore(const std::string& url, const OpenOptions& options) {
  const std::string sqlite = "sqlite:";
  if (url.rfind(sqlite, 0) == 0 && url.size() > sqlite.size())
    return OpenExistingSqliteStore(url.substr(sqlite.size()), options);
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
    return OpenExistingPostgresStore(url);
  return OpenStore(url, 0);  // its message for a URL it does not take
}

}  // namespace inbox
