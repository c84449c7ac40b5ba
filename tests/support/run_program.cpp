/*
 * Runs programs as child processes for tests and gathers what they leave behind: output, exit
 * status, files, CPU time and screen dumps. A run described by its settings becomes a forked child
 * whose two output pipes are drained against a deadline, after which the child is reaped and its
 * status split into exit code or signal. Temporary folders are recorded in one list per process,
 * which a handler run at exit empties. Progress of a running process is read from its text files
 * under /proc.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_exec.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// The folders this test process made. They go when it ends with every test
// passed, and stay for a look after a failure. A forked child that exits
// leaves them alone.
std::vector<fs::path>& MadeDirs() {
  static std::vector<fs::path> dirs;
  return dirs;
}
// Process id that registered the cleanup, 0 until the first folder is made. A forked child
// inherits the value but has another id, so the handler returns at once there.
pid_t dirs_owner = 0;

void RemoveMadeDirs() {
  if (::getpid() != dirs_owner || !::testing::UnitTest::GetInstance()->Passed()) return;
  std::error_code ignored;
  // Some tests close a folder to everyone; open it again to empty it.
  for (const fs::path& dir : MadeDirs()) {
    // The iterator enters a folder only when incremented, so each one is opened before the walk
    // steps into it. The error code overloads keep a failed step from throwing inside an exit
    // handler.
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::end(it);
         it.increment(ignored))
      if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, ignored);
    fs::permissions(dir, fs::perms::owner_all, ignored);
    fs::remove_all(dir, ignored);
  }
}

}  // namespace

std::string MakeTempDir(const std::string& name) {
  const char* base = std::getenv("TEST_TMPDIR");
  fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path() / "vexa-tests";
  // The process id keeps test processes running side by side apart: "Runs/0" in process 42 becomes
  // "Runs_0-42". The same name asked for twice in one process gives the same path, emptied again.
  std::string leaf = name + "-" + std::to_string(::getpid());
  std::replace(leaf.begin(), leaf.end(), '/', '_');  // parameterised tests' names
  fs::path dir = root / leaf;
  fs::remove_all(dir);
  fs::create_directories(dir);
  MadeDirs().push_back(dir);  // built before the handler is registered, so it outlives it
  if (dirs_owner == 0) {
    dirs_owner = ::getpid();
    std::atexit(RemoveMadeDirs);
  }
  return dir.string();
}

std::string ProgramAlone(const std::string& program) {
  static std::map<std::string, std::string> copies;
  // A first request inserts an empty string, which means not copied yet. The path is set only
  // after the copy succeeded, so a copy that throws is tried again next time.
  std::string& path = copies[program];
  if (path.empty()) {
    const std::string dir = MakeTempDir("alone-" + program);
    CopyFile(program, dir);
    path = dir + "/" + program;
  }
  return path;
}

void CopyFile(const std::string& from, const std::string& dir, const std::string& as) {
  fs::path source = fs::path(from).is_absolute() ? fs::path(from) : fs::path(DistDir()) / from;
  fs::path target = fs::path(dir) / (as.empty() ? source.filename().string() : as);
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads to the end of the stream rather than by file size, since files under /proc report a size
// of 0. A file that cannot be opened gives "", which the /proc readers below turn into -1.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  return fs::exists(path);
}

void MakeEndlessFile(const std::string& path) {
  WriteFile(path, "");
  fs::resize_file(path, 64ULL << 30);
}

double CpuSeconds(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself hold spaces or ')', so fields are counted from
  // the last one.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long long ticks = 0;
  // With utime 250 and stime 50 the sum is 300 ticks, which at 100 ticks a second gives 3.0.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProgramRun RunLaunch(const Launch& launch, const std::vector<std::string>& args) {
  // Close-on-exec: a program another thread starts meanwhile keeps no end of
  // these pipes open, which would hold off our end of file until it ended.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // An absolute path stands as it is.
  const std::string path = (fs::path(DistDir()) / launch.program).string();
  // Everything the child needs is made before the fork (see PreparedExec).
  ChildCommand command{launch.runner, launch.env, launch.unset};
  // The runner's words are already in front, so the order is runner, program path, arguments.
  command.argv.push_back(path);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const PreparedExec program(command);
  const rlimit limit{static_cast<rlim_t>(launch.file_size_limit),
                     static_cast<rlim_t>(launch.file_size_limit)};
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    setsid();
    // The duplicates on 1 and 2 do not inherit close-on-exec, so they survive the exec while the
    // original pipe ends close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, 0);
    if (chdir(launch.dir.c_str()) != 0) _exit(126);
    if (launch.file_size_limit >= 0) {
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it: the program must cope
    }
    program.Exec();
  }
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh
    // and the deadline is enforced.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed write end can show as POLLHUP without POLLIN; the read then returns 0 and closes
      // that side. Reading both pipes in one loop keeps the child from blocking on a full one.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A run killed at the deadline normally ends with exit_code -1, signal 9 and timed_out set.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

namespace {

// Bytes the process has read with read() and its kin; -1 once it is gone.
long long BytesRead(int pid) {
  std::istringstream io(ReadFile("/proc/" + std::to_string(pid) + "/io"));
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

}  // namespace

bool WaitForEndlessRead(int pid) {
  const long long start = BytesRead(pid);
  if (start < 0) return false;
  long long now = start;
  // The condition also holds when the process vanishes, to end the wait early; the last test of
  // `now` turns that case into false. From a start of 5000 bytes it waits for 1,053,576.
  return WaitUntil(
             [&] {
               now = BytesRead(pid);
               return now < 0 || now - start >= (1 << 20);
             },
             "1 MiB more read", {std::chrono::seconds(20), std::chrono::milliseconds(50)}) &&
         now >= 0;
}

ProgramRun RunProgram(const std::string& program, const std::string& dir, const std::string& keys,
                      const std::map<std::string, std::string>& env, int timeout_s,
                      const std::vector<std::string>& runner) {
  Launch launch{
      program,   dir,   {{"VPC_FRONTEND", "headless"}, {"VPC_KEYS", keys}}, {"VPC_KEYS_FILE"}, -1,
      timeout_s, runner};
  // Applied last, so a caller's entry replaces a default of the same name, VPC_KEYS included.
  for (const auto& [k, v] : env) launch.env[k] = v;
  return RunLaunch(launch);
}

std::string ScreenRow(const StateDump& dump, int row) {
  std::string text;
  for (int column = 0; column < 80; ++column) {
    // Each cell is two bytes, character then attribute: row 2 starts at byte 160. The result keeps
    // trailing blanks, always 80 characters.
    text += static_cast<char>(dump.text_memory[((row - 1) * 80 + column) * 2]);
  }
  return text;
}

uint8_t CellAttribute(const StateDump& dump, int column, int row) {
  // Column 3 of row 2 is cell 82, so its attribute is byte 165. Neither coordinate is checked
  // here.
  return dump.text_memory[((row - 1) * 80 + column - 1) * 2 + 1];
}
