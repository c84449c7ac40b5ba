/*
 * Carries out the sysop's commands on the answer database, from setting the password to moving
 * answers out and back in. Each command checks its words before it opens the store, so a wrong
 * command line touches nothing, and it ends in Flushed, which turns lost output into a failed
 * status. Export writes one file for each answer and a manifest beside them. Import goes the other
 * way: ImportList pairs files with manifest entries, each body is checked and hashed, and the
 * accepted ones are stored in groups.
 */
#include "inbox/cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "appform/forms.h"
#include "inbox/cli/manifest.h"
#include "inbox/cli/notices.h"
#include "inbox/cli/password_prompt.h"
#include "inbox/digest.h"
#include "inbox/password.h"
#include "inbox/report_check.h"
#include "inbox/report_text.h"
#include "inbox/server.h"
#include "inbox/store.h"

namespace inbox::cli {
namespace {

namespace fs = std::filesystem;

std::string Database(const Words& words) {
  return words.Option("--database", kDefaultDatabase);
}

// The commands that only read or change what is there create nothing.
std::unique_ptr<Store> OpenExisting(const Words& words) {
  return OpenExistingStore(Database(words));
}

// Throws UsageError for no word, for two, or for a word such as "12x" that Number refuses.
int64_t Id(const Words& words) {
  if (words.rest.size() != 1) throw UsageError{"give one answer's ID"};
  return Number("ID", words.rest[0]);
}

void NoMore(const Words& words, const char* command) {
  if (!words.rest.empty()) throw UsageError{std::string(command) + " takes no " + words.rest[0]};
}

std::string ListTime(int64_t seconds) {
  std::string iso = IsoTime(seconds);  // 2027-01-03T17:09:52Z
  // The 20 characters become "2027-01-03 17:09:52", 19 of them, the width of list's column. Any
  // other length, such as the "?" IsoTime gives for a time it cannot convert, goes out unchanged.
  if (iso.size() == 20) {
    iso[10] = ' ';
    iso.pop_back();
  }
  return iso;
}

// Standard output was written in full (a full disk, a closed pipe).
int Flushed(int status) {
  // fflush reports the bytes still buffered, ferror a write that failed earlier. Either one
  // replaces the status, so a delete that was done but could not be told still gives kFailed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vexa-inbox: cannot write the output: %s\n", std::strerror(errno));
    return kFailed;
  }
  return status;
}

// A name for an answer's file that stays in the export's folder whatever the
// database holds.
std::string ExportName(const Answer& answer) {
  // The ID keeps two answers with the same file name apart. A stored name that IsAnswerFileName
  // turns down is not used at all: answer 12 then becomes 12-ANSWER.VXA.
  return std::to_string(answer.id) + "-" +
         (IsAnswerFileName(answer.file_name) ? answer.file_name : std::string("ANSWER.VXA"));
}

}  // namespace

int Passwd(const Words& words) {
  if (!words.rest.empty()) throw UsageError{"passwd reads the password from standard input"};
  // Read before the database is opened, so a refused password leaves no new database behind.
  const NewPassword password = ReadNewPassword();
  if (!password.ok) {
    std::fprintf(stderr, "vexa-inbox: %s\n", password.refusal.c_str());
    return kFailed;
  }
  // The first step of a set-up: this one makes the database.
  OpenStore(Database(words), 0)->SetPasswordHash(HashPassword(password.password));
  std::printf("The sysop's password is set.\n");
  return Flushed(kOk);
}

int List(const Words& words) {
  NoMore(words, "list");
  const std::unique_ptr<Store> store = OpenExisting(words);
  NoticeColumn notices(Database(words));
  std::printf("%6s  %-19s  %-12s  %-10s  %5s  %-4s  %-13s  %s\n", "ID", "RECEIVED (UTC)", "FORM",
              "FILE", "BYTES", "READ", "NOTICE", "HANDLE");
  // A page at a time, so that the notices' states come in one query a page.
  std::vector<AnswerSummary> page;
  // Fetch must run before the rows are printed, since Word knows only the IDs of the latest Fetch.
  // Clearing the page at the end keeps its rows from being printed again.
  const auto print = [&] {
    std::vector<int64_t> ids;
    for (const AnswerSummary& a : page) ids.push_back(a.id);
    notices.Fetch(ids);
    for (const AnswerSummary& a : page) {
      // Blank is tested first, so an empty report is told apart from a filled one without a
      // handle. The handle is the last column and has no width, because printf pads by bytes and
      // not by characters.
      const std::string handle = a.blank            ? "(empty report)"
                                 : a.handle.empty() ? "(no handle)"
                                                    : TextFromCp437(a.handle);
      std::printf("%6lld  %-19s  %-12s  %-10s  %5lld  %-4s  %-13s  %s\n",
                  static_cast<long long>(a.id), ListTime(a.received_at).c_str(), a.form.c_str(),
                  a.file_name.c_str(), static_cast<long long>(a.size), a.read ? "read" : "new",
                  notices.Word(a.id).c_str(), handle.c_str());
    }
    page.clear();
  };
  store->ForEachSummary([&](const AnswerSummary& a) {
    page.push_back(a);
    // With 600 answers this prints 256 and 256; the call after the loop prints the remaining 88.
    if (page.size() == 256) print();
  });
  print();
  // Complete only after the last page, as each Fetch adds its own page's failures.
  if (!notices.Failures().empty()) {
    std::printf("\nNotices that failed:\n");
    for (const std::string& line : notices.Failures()) std::printf("%s\n", line.c_str());
  }
  return Flushed(kOk);
}

int Show(const Words& words) {
  const int64_t id = Id(words);
  // The store lives only for this statement; the answer is held by value and outlasts it.
  const std::optional<Answer> answer = OpenExisting(words)->Get(id);
  if (!answer) {
    std::fprintf(stderr, "vexa-inbox: no answer %lld\n", static_cast<long long>(id));
    return kFailed;
  }
  std::fputs(TextFromCp437(answer->body).c_str(), stdout);
  return Flushed(kOk);
}

int Delete(const Words& words) {
  const int64_t id = Id(words);
  if (!OpenExisting(words)->Remove(id)) {
    std::fprintf(stderr, "vexa-inbox: no answer %lld\n", static_cast<long long>(id));
    return kFailed;
  }
  std::printf("Answer %lld deleted.\n", static_cast<long long>(id));
  return Flushed(kOk);
}

// Each answer as DIR/<id>-<file>, and DIR/manifest.tsv naming each file's
// received time, sender and read state. The manifest is written under another
// name and renamed at the end: one in place is whole.
int Export(const Words& words) {
  if (words.rest.size() != 1) throw UsageError{"export takes one folder"};
  const fs::path dir = words.rest[0];
  // Unchecked: a damaged file gives what can still be read (serve refuses it).
  const std::unique_ptr<Store> store =
      OpenExistingStore(Database(words), OpenOptions{.check = false});
  // A folder that is already there is no error, so an export can be repeated into the same place.
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "vexa-inbox: cannot make %s: %s\n", dir.c_str(), error.message().c_str());
    return kFailed;
  }
  // The leading dot matters to import: AddFolder passes over such names, so the remains of a
  // broken-off export are not taken for an answer. Being in the same folder, the file can be
  // renamed without a copy.
  const fs::path manifest_path = dir / kManifestName, partial = dir / ".manifest.tsv.part";
  std::ofstream manifest(partial, std::ios::trunc);
  WriteManifestHead(manifest);
  auto failed = [](const fs::path& path) {
    return std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  };
  int64_t count = 0;
  // An exception thrown in here ends the export before the rename, so a manifest from an earlier
  // export stays in place.
  const int64_t skipped = store->ForEachAnswer([&](const Answer& answer) {
    const std::string name = ExportName(answer);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
    // Closed before the test because the last buffered bytes are written only now, and a full disk
    // may not show until then. The manifest line follows the test, so it never names a file whose
    // writing failed.
    out.close();
    if (!out) throw failed(dir / name);
    WriteManifestLine(manifest, name, answer);
    if (!manifest) throw failed(partial);
    ++count;
  });
  manifest.close();
  if (!manifest) throw failed(partial);
  fs::rename(partial, manifest_path);
  std::printf("%lld answers written to %s\n", static_cast<long long>(count), dir.c_str());
  // The files and the manifest stand even so; only the exit status tells a script that the export
  // has gaps.
  if (skipped > 0) {
    std::fprintf(stderr,
                 "vexa-inbox: %lld answers could not be read from the database and were skipped\n",
                 static_cast<long long>(skipped));
    return Flushed(kFailed);
  }
  return Flushed(kOk);
}

namespace {

// What import takes: the files named, a folder's files in its manifest's
// order and then by number, each with its folder's manifest entry if any.
class ImportList {
 public:
  // entry points into a Manifest kept in manifests_. Map nodes do not move and a stored manifest
  // is not changed, so the pointer is good as long as the ImportList lives.
  struct Item {
    std::string path;
    const ManifestEntry* entry = nullptr;
  };

  explicit ImportList(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
      std::error_code error;
      // A path that does not exist is no directory either, so it becomes an item, and Import
      // reports it when reading fails.
      if (fs::is_directory(arg, error))
        AddFolder(arg);
      else
        items_.push_back({arg, Entry(fs::path(arg).parent_path(), fs::path(arg).filename())});
    }
  }
  const std::vector<Item>& items() const { return items_; }
  bool faulty() const { return faulty_; }

 private:
  // Each folder's manifest is read once and kept, even when there is none, so its faults are
  // printed once however many of its files are named. The key is the path as spelled: "out" and
  // "./out" are read separately. A bare file name has an empty parent, which stands for ".".
  const Manifest& ManifestOf(const fs::path& dir) {
    const std::string key = dir.empty() ? "." : dir.string();
    auto it = manifests_.find(key);
    if (it != manifests_.end()) return it->second;
    Manifest manifest;
    const fs::path path = fs::path(key) / kManifestName;
    std::ifstream in(path);
    if (in) manifest = ReadManifest(in);
    for (const std::string& fault : manifest.faults) {
      std::printf("%s: %s: not taken\n", path.c_str(), fault.c_str());
      faulty_ = true;
    }
    return manifests_.emplace(key, std::move(manifest)).first->second;
  }
  const ManifestEntry* Entry(const fs::path& dir, const fs::path& name) {
    const Manifest& manifest = ManifestOf(dir);
    const auto it = manifest.by_file.find(name.string());
    return it == manifest.by_file.end() ? nullptr : &manifest.entries[it->second];
  }

  void AddFolder(const fs::path& dir) {
    const Manifest& manifest = ManifestOf(dir);
    // Entries whose file is gone are passed over without a message, so part of an export can be
    // imported.
    for (const ManifestEntry& entry : manifest.entries) {
      std::error_code error;
      if (fs::is_regular_file(dir / entry.file, error))
        items_.push_back({(dir / entry.file).string(), &entry});
    }
    std::vector<std::string> others;
    std::error_code error;
    for (const fs::directory_entry& file : fs::directory_iterator(dir, error)) {
      const std::string name = file.path().filename().string();
      // Leaves out the manifest itself, hidden names, what the loop above has dealt with, and
      // anything but regular files.
      if (name == kManifestName || name.rfind('.', 0) == 0 || manifest.by_file.count(name) != 0 ||
          !file.is_regular_file(error))
        continue;
      others.push_back(name);
    }
    if (error) {
      std::printf("%s: cannot read: %s\n", dir.c_str(), error.message().c_str());
      faulty_ = true;
    }
    // 9-ART.VXA before 10-ART.VXA.
    std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
      // atoll reads the leading digits only, so a name without a number counts as 0. Equal numbers
      // fall back to the order of the names, which keeps the result the same on every run.
      const long long na = std::atoll(a.c_str()), nb = std::atoll(b.c_str());
      return na != nb ? na < nb : a < b;
    });
    for (const std::string& name : others) items_.push_back({(dir / name).string(), nullptr});
  }

  std::map<std::string, Manifest> manifests_;
  std::vector<Item> items_;
  bool faulty_ = false;
};

// A file's bytes, or why not.
bool ReadAnswerFile(const std::string& path, std::string& body, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    // Measured before reading, so an oversized file is never loaded. A file of exactly
    // kMaxAnswerBytes is still taken.
    if (size > static_cast<std::streamoff>(kMaxAnswerBytes)) {
      why = "refused: over 16 KiB";
      return false;
    }
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A file that could not be opened skips the block above and ends here too.
  if (!in && !in.eof()) {
    why = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// A file's report, whichever answer file it was written as (its name on a
// door node's disk may be anything).
ReportCheck CheckEither(const std::string& body, std::string& name) {
  // Tries the names in the order of kAnswerFileNames and stops at the first one accepted, which
  // goes into name. If none fits, the first message found is kept for the user and name stays as
  // it was.
  ReportCheck check;
  for (const char* const* answer = kAnswerFileNames; *answer != nullptr; ++answer) {
    const char* candidate = *answer;
    ReportCheck c = CheckReport(candidate, body);
    if (c.ok || check.message.empty()) check = c;
    if (c.ok) {
      name = candidate;
      break;
    }
  }
  return check;
}

}  // namespace

int Import(const Words& words) {
  if (words.rest.empty()) throw UsageError{"import takes answer files or folders"};
  // Opened as Passwd does it, not through OpenExisting, so answers can be imported into a new
  // database.
  const std::unique_ptr<Store> store = OpenStore(Database(words), 0);
  const ImportList list(words.rest);
  // A faulty manifest line fails the command from the start, yet the files are still imported.
  int result = list.faulty() ? kFailed : kOk;
  // Stored a group at a time: one commit, one sync, for many files.
  constexpr size_t kGroup = 64;
  std::vector<RestoredAnswer> group;
  // Runs parallel to group: entry i here describes answer i there, so both are filled and cleared
  // together. The pointers lead into list, which does not change meanwhile.
  std::vector<std::pair<const ImportList::Item*, bool>> group_items;  // restored or bare
  auto store_group = [&] {
    if (group.empty()) return;
    // The results are matched to the files by index, so Restore has to answer in the group's
    // order.
    const std::vector<Stored> stored = store->Restore(group);
    for (size_t i = 0; i < stored.size(); ++i) {
      const auto [item, restored] = group_items[i];
      if (!stored[i].created)
        std::printf("%s: already in the inbox as answer %lld\n", item->path.c_str(),
                    static_cast<long long>(stored[i].id));
      else if (restored)
        std::printf("%s: stored as answer %lld, received %s from %s, %s\n", item->path.c_str(),
                    static_cast<long long>(stored[i].id), IsoTime(item->entry->received_at).c_str(),
                    item->entry->sender.empty() ? "-" : item->entry->sender.c_str(),
                    item->entry->read ? "read" : "new");
      else
        std::printf("%s: stored as answer %lld\n", item->path.c_str(),
                    static_cast<long long>(stored[i].id));
    }
    group.clear();
    group_items.clear();
  };
  for (const ImportList::Item& item : list.items()) {
    std::string body, why, name;
    if (!ReadAnswerFile(item.path, body, why)) {
      store_group();  // the lines stay in the files' order
      std::printf("%s: %s\n", item.path.c_str(), why.c_str());
      result = kFailed;
      continue;
    }
    const ReportCheck check = CheckEither(body, name);
    if (!check.ok) {
      store_group();
      std::printf("%s: refused: not an answer file as appform writes it: %s\n", item.path.c_str(),
                  check.message.c_str());
      result = kFailed;
      continue;
    }
    const std::string digest = Sha256Hex(body);
    // The manifest's word counts only for the very bytes it was written for.
    const ManifestEntry* entry = item.entry && item.entry->sha256 == digest ? item.entry : nullptr;
    // If 1-ART.VXA was edited after the export, its digest differs and entry is null: it is stored
    // as new, from "import", with the present time.
    group.push_back(
        {{name, check.form, check.handle, body, digest, entry ? entry->sender : "import"},
         entry ? entry->received_at : static_cast<int64_t>(std::time(nullptr)),
         entry && entry->read});
    group_items.push_back({&item, entry != nullptr});
    if (group.size() == kGroup) store_group();
  }
  // Stores what is left of the last group: of 130 files, 128 went in the loop and 2 go here.
  store_group();
  return Flushed(result);
}

}  // namespace inbox::cli
