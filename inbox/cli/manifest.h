#pragma once
// manifest.tsv, written by export beside the answer files: what import needs
// to give each answer back its received time, sender and read state.
//
//   # vexa-inbox export ...            comment lines
//   file<TAB>received<TAB>read<TAB>sender<TAB>sha256
//   1-ART.VXA<TAB>2027-01-03T17:09:52Z<TAB>read<TAB>192.0.2.7<TAB>3f5a...
//
// "read" is "read" or "new"; sha256 is the file's, so a file changed since
// the export is taken as a bare file.
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "inbox/store.h"

namespace inbox::cli {

inline constexpr char kManifestName[] = "manifest.tsv";

struct ManifestEntry {
  std::string file;  // its name in the folder
  int64_t received_at = 0;
  bool read = false;
  std::string sender, sha256;
};

void WriteManifestHead(std::ostream& out);
void WriteManifestLine(std::ostream& out, const std::string& file, const Answer& answer);

struct Manifest {
  std::vector<ManifestEntry> entries;  // in the file's order
  std::map<std::string, size_t> by_file;
  std::vector<std::string> faults;  // "line N: why", for lines not taken
};
Manifest ReadManifest(std::istream& in);

// "2027-01-03T17:09:52Z" and back.
std::string IsoTime(int64_t unix_seconds);
std::optional<int64_t> ParseIsoTime(const std::string& text);

}  // namespace inbox::cli
