#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/capture/recorder.h"

namespace {

// The folder the running program is in, as the kernel resolved it: a link to
// the program does not move it.
std::string ProgramFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The recorder comes only from places that belong to the installed package:
// beside the program (dist/), or, for a program in a bin folder, the
// package's library folder next to it (<prefix>/lib/vexa). Both follow from
// where the program is, so a staged or moved installation works, and no
// folder named at build time (which may be temporary, or writable by others)
// is ever looked in.
int RecorderPlaces(std::string (&places)[2]) {
  const std::string folder = ProgramFolder();
  if (folder.empty()) return 0;
  int count = 0;
  places[count++] = folder;
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos && folder.compare(slash + 1, std::string::npos, "bin") == 0)
    places[count++] = folder.substr(0, slash) + "/lib/vexa";
  return count;
}

}  // namespace

const Recorder* LoadRecorder(const char* program_name) {
  std::string places[2];
  const int count = RecorderPlaces(places);
  std::string why = count == 0 ? "the program's folder is not known" : "";
  for (int i = 0; i < count; ++i) {
    // A path with a slash: the loader opens that file and searches nowhere.
    const std::string path = places[i] + "/vpc_record.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      // The first place's reason, unless a later place has a file that fails.
      const char* error = dlerror();
      if (why.empty() || access(path.c_str(), F_OK) == 0) why = error != nullptr ? error : path;
      continue;
    }
    using Entry = const Recorder* (*)();
    if (auto entry = reinterpret_cast<Entry>(dlsym(module, "VpcRecorder"))) return entry();
    why = path + " is not the recorder";
    dlclose(module);
  }
  std::fprintf(stderr, "%s: cannot record: %s; the program runs without recording\n", program_name,
               why.c_str());
  return nullptr;
}
