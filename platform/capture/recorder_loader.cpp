#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/capture/recorder.h"

namespace {

// The folder the running program is in.
std::string ProgramFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

const Recorder* LoadRecorder(const char* program_name) {
  const std::string places[] = {ProgramFolder(), VPC_RECORDER_DIR};
  std::string why;
  for (const std::string& folder : places) {
    const std::string path = folder + "/vpc_record.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      why = dlerror();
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
