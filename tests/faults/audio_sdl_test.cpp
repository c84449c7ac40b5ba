// SDL's audio as the window and the terminal use it: only outputs that open
// are offered, the libraries' complaints never reach standard error, and SDL's
// audio runs only while an output is open (and from the listing until the
// front end settles it). Each case runs in a child process
// of its own: SDL and the device list are per process.
#include "platform/frontends/shared/audio_sdl.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct ChildResult {
  int status = -1;
  std::string report, err;  // what the child wrote to stdout and stderr
};

// Runs `body` in a child with SDL_AUDIODRIVER set to `driver`.
template <typename Body>
ChildResult InChild(const char* driver, Body body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    setenv("SDL_AUDIODRIVER", driver, 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    std::string report = body();
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(nullptr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  ChildResult result;
  for (auto [fd, text] : {std::pair{out[0], &result.report}, std::pair{err[0], &result.err}}) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
    close(fd);
  }
  waitpid(pid, &result.status, 0);
  return result;
}

std::string Running() {
  return SDL_WasInit(SDL_INIT_AUDIO) != 0 ? "running" : "stopped";
}

TEST(SdlAudioTest, AnOutputThatOpensIsListedAndRunsOnlyWhileOpen) {
  const ChildResult r = InChild("disk", [] {
    // One step after the other: the order of a + chain's operands is unspecified.
    const int count = SdlAudioDeviceCount();
    std::string report = std::to_string(count > 0) + " " + SdlAudioDeviceName(0);
    report += ", listed: " + Running();
    SdlAudioSettle();
    report += ", settled: " + Running();
    const bool opened = SdlAudioOpen(0, 10000);
    report += ", open: " + std::string(opened ? "yes " : "no ") + Running();
    SdlAudioSettle();
    report += ", settled while open: " + Running();
    SdlAudioClose();
    report += ", closed: " + Running();
    const bool beyond = SdlAudioOpen(count, 10000);
    report += std::string(", beyond the list: ") + (beyond ? "opens" : "refused");
    return report;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(r.report,
            "1 Default output, listed: running, settled: stopped, open: yes running, settled while "
            "open: running, closed: stopped, beyond the list: refused");
  EXPECT_EQ(r.err, "");
}

TEST(SdlAudioTest, WithoutASoundCardNothingIsOfferedAndNothingSaid) {
  if (access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has a sound card";
  // ALSA without /dev/snd: the library has a lot to say about its missing cards.
  const ChildResult r = InChild("alsa", [] {
    std::string report = std::to_string(SdlAudioDeviceCount()) + " outputs, ";
    SdlAudioSettle();
    report += Running();
    report += std::string(", open: ") + (SdlAudioOpen(0, 10000) ? "yes" : "no");
    return report;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(r.report, "0 outputs, stopped, open: no");
  EXPECT_EQ(r.err, "") << "the audio library's noise reached standard error";
}

}  // namespace
