#pragma once
// Where the inbox keeps the answers: one interface, two databases. SQLite is
// the embedded default ("sqlite:PATH"); PostgreSQL ("postgresql://...") lets
// several serve processes on several machines share one inbox.
//
// A Store may be called from several threads at once (it serialises what it
// must itself). Every call may throw StoreError (the database failed or went away); AddAll
// throws StoreFull when the group would take the database past its cap, and
// then stores none of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace inbox {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct StoreFull : StoreError {
  using StoreError::StoreError;
};
// The database file is damaged where this call read (SQLite's "malformed"):
// other rows may still be readable.
struct StoreDamaged : StoreError {
  using StoreError::StoreError;
};

// An answer as it arrives, already checked to be a well-formed report.
struct NewAnswer {
  std::string file_name;  // "ART.VXA" or "DISTRO.VXA"
  std::string form;       // "artist", "coder" or "distribution"
  std::string handle;     // field 1, code page 437 bytes as written
  std::string body;       // the answer file's bytes, unchanged
  std::string digest;     // SHA-256 of body, lower-case hex: the same bytes are stored once
  std::string source;     // the sender's address, or "import"
};

// What AddAll gives back for each answer, in the same order.
struct Stored {
  int64_t id;
  bool created;  // false: these bytes were there already, id is theirs
};

struct AnswerSummary {
  int64_t id;
  std::string file_name, form, handle;
  int64_t size;         // bytes of the body
  int64_t received_at;  // Unix seconds, UTC
  bool read;
  bool blank = false;  // every answer empty (IsBlankReport)
};

struct Answer : AnswerSummary {
  std::string body, digest, source;
};

// An exported answer on its way back (Store::Restore).
struct RestoredAnswer {
  NewAnswer answer;
  int64_t received_at;  // Unix seconds, UTC
  bool read;
};

// One page of the sysop's list, newest first: the answers next to a given
// id, never all of them.
struct PageQuery {
  int64_t before = 0;  // the newest answers with a smaller id (0: from the newest of all)
  int64_t after = -1;  // instead, the oldest with a greater id (0: from the oldest of all)
  int64_t limit = 100;
  bool hide_blank = false;  // leave out empty reports
};
struct AnswerPage {
  std::vector<AnswerSummary> answers;  // newest first, at most the query's limit
  bool newer = false, older = false;   // whether answers lie beyond each end
  // Of the whole inbox, empty reports included.
  int64_t total = 0, unread = 0, blank = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores a group in one transaction, committed before it returns: after a
  // return nothing of it can be lost. Answers whose digest is stored already
  // (or that repeat one earlier in the group) are not stored again.
  virtual std::vector<Stored> AddAll(const std::vector<NewAnswer>& answers) = 0;
  // The same, calling `written` once the next group may begin: where a group
  // holds the database only for part of AddAll (written, then waiting for the
  // disk), the writer cuts the next one at that moment, as large as what came
  // meanwhile. By default before AddAll begins.
  virtual std::vector<Stored> AddGroup(const std::vector<NewAnswer>& answers,
                                       const std::function<void()>& written) {
    written();
    return AddAll(answers);
  }

  // Newest first.
  virtual std::vector<AnswerSummary> List() = 0;
  // One page, read in a transaction of its own that holds up no writer.
  virtual AnswerPage ListPage(const PageQuery& query) = 0;
  // How many groups the writer may have in AddAll at once: more than one
  // where the database takes the next group's statements while the last
  // one commits.
  virtual size_t GroupsAtOnce() const { return 1; }
  virtual std::optional<Answer> Get(int64_t id) = 0;
  // False when there is no such answer.
  virtual bool MarkRead(int64_t id) = 0;
  virtual bool Remove(int64_t id) = 0;

  // The sysop's password as an Argon2id encoded string; empty when unset.
  virtual std::string PasswordHash() = 0;
  virtual void SetPasswordHash(const std::string& encoded) = 0;

  // The sysop's sessions, kept in the database so that every serve process
  // sharing it knows them. Only a digest of the token is stored.
  virtual void AddSession(const std::string& token_digest, int64_t expires_at) = 0;
  // True when the session exists and has not expired at `now`.
  virtual bool SessionValid(const std::string& token_digest, int64_t now) = 0;
  virtual void RemoveSession(const std::string& token_digest) = 0;

  // For the command line: the answers a few at a time, in bounded memory,
  // without holding up writers between pages. These defaults are correct for
  // any store; the databases' own stream.

  // Every answer's summary, newest first.
  virtual void ForEachSummary(const std::function<void(const AnswerSummary&)>& each);
  // Every answer in full, oldest first. A row the database cannot read is
  // skipped and counted: the count is returned.
  virtual int64_t ForEachAnswer(const std::function<void(const Answer&)>& each);
  // Stores answers as AddAll does, but with the received time, read state and
  // source (in `answer`) they had: an export taken back.
  virtual std::vector<Stored> Restore(const std::vector<RestoredAnswer>& answers);

  // Notices (inbox/notify/): AddAll writes one to the outbox for each of these
  // targets ("mail", "hook") with each new answer, in the same transaction.
  // Set before the store is used; empty (the default) writes none.
  void SetNoticeTargets(std::vector<std::string> targets) { notice_targets_ = std::move(targets); }

 protected:
  std::vector<std::string> notice_targets_;
};

// Opens (and creates or migrates the schema of) the database named by `url`:
// "sqlite:PATH" or "postgresql://..." / "postgres://...". `max_bytes` caps the
// answers' total body size; 0 for no cap. Throws StoreError with a message
// fit for the user on a bad URL or a database that cannot be opened.
std::unique_ptr<Store> OpenStore(const std::string& url, int64_t max_bytes);

struct OpenOptions {
  // SQLite: check the file at start (PRAGMA quick_check) and refuse a damaged
  // one. Off only to read what is left of a damaged file.
  bool check = true;
};
std::unique_ptr<Store> OpenStore(const std::string& url, int64_t max_bytes,
                                 const OpenOptions& options);

// Opens an inbox that exists, and creates nothing: for the commands that only
// read or change what is there. Throws NoInbox when `url` names no inbox (no
// such file, or a database without the inbox's tables).
struct NoInbox : StoreError {
  using StoreError::StoreError;
};
std::unique_ptr<Store> OpenExistingStore(const std::string& url, const OpenOptions& options = {});

}  // namespace inbox
