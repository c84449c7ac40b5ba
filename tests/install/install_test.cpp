// A release build of this source installed into a temporary DESTDIR: every
// file in its place under the prefix, the installed programs run from an
// empty folder (data files from <prefix>/share/vexa, answers where they run),
// no shipped file holds a folder of the builder's, and a recording finds the
// recorder in <prefix>/lib/vexa once the build folder is gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/display/state_dump.h"
#include "tests/appform/reports.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = VEXA_SOURCE_DIR;
// The release build's folder has this in its name. A short string may be built
// in code, 8 bytes an instruction, so its every 8-byte piece is looked for.
const std::string kBuildMark = "XQ7Z4K9WJ2M5P8RT";

std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i + 8 <= text.size(); ++i) pieces.push_back(text.substr(i, 8));
  return pieces;
}

// Every file under `root` whose bytes hold one of `folders`, with the first found.
// Only the files named with one of `endings`, if given (those directly in `root`).
std::vector<std::string> FilesHolding(const std::string& root,
                                      const std::vector<std::string>& folders,
                                      const std::vector<std::string>& endings = {}) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (!endings.empty()) {
      const std::string name = entry.path().filename().string();
      bool wanted = false;
      for (const std::string& e : endings)
        wanted = wanted || (name.size() > e.size() && name.ends_with(e));
      if (!wanted || entry.path().parent_path() != fs::path(root)) continue;
    }
    const std::string bytes = ReadFile(entry.path().string());
    for (const std::string& folder : folders) {
      if (bytes.find(folder) == std::string::npos) continue;
      found.push_back(entry.path().string() + " holds " + folder);
      break;
    }
  }
  return found;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(Install, AReleaseBuildInstalledIntoADestdirRunsFromAnEmptyFolder) {
  const std::string dir = MakeTempDir("install");
  const std::string build = dir + "/build-" + kBuildMark, stage = dir + "/stage",
                    log = dir + "/build.log";
  const std::string command =
      "{ cmake -S '" + kSource + "' -B '" + build +
      "' -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF -DVEXA_WEB=OFF &&"
      " cmake --build '" +
      build + "' -j 4 && DESTDIR='" + stage + "' cmake --install '" + build +
      "' --prefix /usr; } > '" + log + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(log);

  // Everything under the prefix, in its place.
  EXPECT_EQ(Entries(stage), std::vector<std::string>{"usr"});
  const std::string usr = stage + "/usr";
  for (const char* file :
       {"bin/vexa-intro", "bin/vexa-appform", "bin/vexa-inbox", "share/vexa/intro1.da1",
        "share/vexa/intro1.da2", "share/vexa/intro1.da3", "lib/vexa/vpc_record.so",
        "share/doc/vexa/README.md", "share/doc/vexa/LICENSE", "share/man/man1/vexa-intro.1.gz",
        "share/man/man1/vexa-appform.1.gz", "share/man/man1/vexa-inbox.1.gz"})
    EXPECT_TRUE(fs::is_regular_file(usr + "/" + file)) << file;
  // Under the package's own names: Debian's manpages has an intro(1).
  EXPECT_FALSE(fs::exists(usr + "/bin/intro"));
  EXPECT_FALSE(fs::exists(usr + "/share/man/man1/intro.1.gz"));
  for (const char* program : {"bin/vexa-intro", "bin/vexa-appform", "bin/vexa-inbox"})
    EXPECT_NE(fs::status(usr + "/" + program).permissions() & fs::perms::owner_exec,
              fs::perms::none)
        << program;

  // The programs run from a folder holding nothing.
  const std::string run_dir = dir + "/empty", end = dir + "/end.dump";
  fs::create_directories(run_dir);
  ProgramRun run =
      RunProgram(usr + "/bin/vexa-intro", run_dir, "p wait:700 x wait:2000 dump:" + end + " y");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("Can't open"), std::string::npos) << run.err;
  StateDump shown{};
  ASSERT_TRUE(ReadStateDump(end.c_str(), shown)) << run.err;
  int drawn = 0;
  for (int i = 0; i < 4000; i += 2) drawn += shown.text_memory[i] != ' ';
  EXPECT_GT(drawn, 100) << "the end screen from share/vexa";
  EXPECT_EQ(Entries(run_dir), std::vector<std::string>{});

  // Escape in the artist form's first field, then Exit: the empty report.
  run = RunProgram(usr + "/bin/vexa-appform", run_dir,
                   "enter idle x idle esc idle down down down enter");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Entries(run_dir), std::vector<std::string>{"ART.VXA"});
  EXPECT_EQ(ReadFile(run_dir + "/ART.VXA"), Lines(kEmptyArtist));

  // Neither the source folder nor the build folder is in what was built or installed.
  std::vector<std::string> folders = Pieces(kBuildMark);
  folders.push_back(kSource);
  EXPECT_EQ(FilesHolding(build + "/dist", folders), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(stage, folders), std::vector<std::string>{});

  // A recording with the build folder gone: the recorder comes from
  // <prefix>/lib/vexa, found from where the program is, staged or not.
  fs::remove_all(build);
  const std::string video = dir + "/installed.mp4";
  run = RunProgram(usr + "/bin/vexa-intro", run_dir, "p wait:200 x wait:200 y",
                   {{"VPC_RECORD", video}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("cannot record"), std::string::npos) << run.err;
  EXPECT_TRUE(FileExists(video)) << run.err;
}

TEST(Install, TheWebEditionHoldsNoFolderOfTheBuilders) {
  const std::string web = VEXA_WEB_OUT_DIR;
  if (web.empty()) GTEST_SKIP() << "the web edition is not built here";
  ASSERT_TRUE(fs::is_regular_file(web + "/intro.html"));
  EXPECT_EQ(FilesHolding(web, {kSource, VEXA_BINARY_DIR}), std::vector<std::string>{});
  // The pages carry their WebAssembly gzipped: it is looked at as it was linked.
  const std::string linked = std::string(VEXA_BINARY_DIR) + "/web/wasm";
  ASSERT_TRUE(fs::is_regular_file(linked + "/intro.wasm"));
  EXPECT_EQ(FilesHolding(linked, {kSource, VEXA_BINARY_DIR}, {".wasm", ".js"}),
            std::vector<std::string>{});
}

}  // namespace
