/*
 * Runs a throwaway PostgreSQL server for tests by shelling out to initdb and pg_ctl, and talks to
 * it through libpq. The constructor makes the folder, forks the watchdog, then initialises and
 * starts the server; the other methods find the data, logs and socket through that one folder.
 * Stop and Start may alternate on the same data, and Query needs the server up.
 */
#include "tests/inbox/postgres_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PostgresCluster::PostgresCluster() {
  // A short path: a Unix socket's name must fit in 107 bytes.
  char pattern[] = "/tmp/vexa-pg-XXXXXX";
  // mkdtemp fills in the X's in place. With the server's /.s.PGSQL.5432 added, the socket's name
  // takes 19 + 14 = 33 bytes.
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (!user) throw std::runtime_error("no user postgres (is postgresql-15 installed?)");
    // mkdtemp gives the folder to root with mode 0700, so the postgres user could not enter it
    // otherwise.
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0)
      throw std::runtime_error("chown " + dir_ + " failed");
  }

  // The watchdog reads its end of the pipe until every writer is gone: when
  // this process ends, by any means, it stops the server and removes the
  // folder. The writing end is closed in every program this process starts.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string as_user = geteuid() == 0 ? "runuser -u postgres -- " : "";
  // cat returns at end of file, that is, when the last writer closes. The semicolons let rm run
  // even if pg_ctl finds no server to stop.
  const std::string cleanup = "cat >/dev/null; cd /tmp; " + as_user + kBin + "pg_ctl -D " + dir_ +
                              "/data -m immediate -w stop >/dev/null 2>&1; rm -rf " + dir_;
  watchdog_pid_ = fork();
  if (watchdog_pid_ < 0) throw std::runtime_error("fork failed");
  if (watchdog_pid_ == 0) {
    // In a session of its own, the watchdog misses a Ctrl-C meant for the tests' process group and
    // lives to clean up.
    setsid();
    // The copy made by dup2 lacks close-on-exec, so the shell keeps it as its input.
    dup2(ends[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", cleanup.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[0]);
  watchdog_pipe_ = ends[1];

  RunTool("initdb -D " + dir_ + "/data -U postgres -A trust -E UTF8 --locale=C --no-sync");
  // Appended, since the last setting of a name wins in postgresql.conf.
  std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
  conf << "listen_addresses = ''\n"
       << "unix_socket_directories = '" << dir_ << "'\n"
       << "port = 5432\n"
       << "shared_buffers = 16MB\n";
  conf.close();
  Start();
}

PostgresCluster::~PostgresCluster() {
  if (running_) {
    try {
      Stop("immediate");
    } catch (const std::exception&) {
      // The watchdog stops it.
    }
  }
  // Must come before waitpid: the watchdog exits only after this end closes, so the reverse order
  // would wait forever.
  close(watchdog_pipe_);
  int status;
  waitpid(watchdog_pid_, &status, 0);
}

void PostgresCluster::RunTool(const std::string& command) {
  const std::string as_user = geteuid() == 0 ? "runuser -u postgres -- " : "";
  const std::string log = dir_ + "/tools.log";
  const std::string line = "cd " + dir_ + " && " + as_user + kBin + command + " >>" + log + " 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error(command + " failed:\n" + ReadAll(log) + ReadAll(dir_ + "/server.log"));
}

void PostgresCluster::Start() {
  RunTool("pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 120 start");
  running_ = true;
}

void PostgresCluster::Stop(const std::string& mode) {
  RunTool("pg_ctl -D " + dir_ + "/data -m " + mode + " -w -t 120 stop");
  // Reached only if pg_ctl succeeded; after a failed stop the destructor tries again.
  running_ = false;
}

std::string PostgresCluster::Url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&port=5432&user=postgres";
}

std::string PostgresCluster::NewDatabase(const std::string& name) {
  Query("postgres", "CREATE DATABASE " + name);
  return Url(name);
}

std::string PostgresCluster::Query(const std::string& database, const std::string& sql) {
  const std::string conninfo = "host=" + dir_ + " port=5432 user=postgres dbname=" + database;
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(connection.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                       PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(connection.get()));
  // A command without rows, such as CREATE DATABASE, also gives "", as does an SQL NULL below.
  if (status != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) return "";
  return PQgetvalue(result.get(), 0, 0);
}

PostgresCluster& SharedCluster() {
  static PostgresCluster cluster;
  return cluster;
}
