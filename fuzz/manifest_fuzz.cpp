// What import makes of an export's manifest.tsv, whoever wrote it: every
// line is taken or named as a fault, each entry taken names a file in its
// folder once, with a time that prints back as it was written.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "inbox/cli/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const inbox::cli::Manifest manifest = inbox::cli::ReadManifest(in);
  if (manifest.by_file.size() != manifest.entries.size()) std::abort();
  for (const inbox::cli::ManifestEntry& entry : manifest.entries) {
    if (entry.file.empty() || entry.file.find('/') != std::string::npos) std::abort();
    if (entry.sha256.size() != 64) std::abort();
    const std::string time = inbox::cli::IsoTime(entry.received_at);
    if (inbox::cli::ParseIsoTime(time) != entry.received_at) std::abort();
  }
  return 0;
}
