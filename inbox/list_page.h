#pragma once
// What both stores do around their queries for one page of the list: where
// the page starts and which way it runs, and the page made from the rows.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "inbox/store.h"

namespace inbox {

struct PageRun {
  explicit PageRun(const PageQuery& query)
      : forward(query.after >= 0),
        from(forward ? query.after
                     : (query.before > 0 ? query.before : std::numeric_limits<int64_t>::max())),
        limit(std::clamp<int64_t>(query.limit, 1, 1000)) {}

  // Whether a row stands on the far side of `from` is worth asking.
  bool HasStart() const { return from != std::numeric_limits<int64_t>::max(); }

  // `page.answers` as the query gave them (from `from` on, one more than
  // the limit when there are more); `behind`: answers lie on the far side
  // of `from`. Leaves the page newest first with its flags.
  void Finish(AnswerPage& page, bool behind) const {
    const bool more = static_cast<int64_t>(page.answers.size()) > limit;
    if (more) page.answers.pop_back();
    if (forward) std::reverse(page.answers.begin(), page.answers.end());
    page.newer = forward ? more : behind;
    page.older = forward ? behind : more;
  }

  bool forward;  // from `from` towards the newest (ascending ids)
  int64_t from;  // exclusive
  int64_t limit;
};

}  // namespace inbox
