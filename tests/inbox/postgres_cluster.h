#pragma once
// A private PostgreSQL 15 cluster for the tests: made by initdb in a folder of
// its own under /tmp, reached only over a Unix socket in that folder, removed
// when the test process ends, however it ends (a watchdog process waits for
// the end and stops the server).
#include <string>

class PostgresCluster {
 public:
  // Makes and starts the cluster; throws std::runtime_error with initdb's or
  // pg_ctl's log when that fails.
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A new empty database, and the URL the inbox opens it by.
  std::string NewDatabase(const std::string& name);
  std::string Url(const std::string& database) const;

  // "fast" ends connections and checkpoints; "immediate" is a crash: the
  // server is gone at once and recovers from its log at the next start.
  void Stop(const std::string& mode = "fast");
  void Start();

  // Runs `sql` in `database` and gives the first column of the first row
  // ("" when there is none); throws with the server's message on an error.
  std::string Query(const std::string& database, const std::string& sql);

 private:
  // Runs a PostgreSQL program from its bin folder, as the postgres user
  // when the tests run as root (the server refuses to run as root).
  void RunTool(const std::string& command);

  std::string dir_;
  int watchdog_pipe_ = -1;
  int watchdog_pid_ = -1;
  bool running_ = false;
};

// The cluster of the test process, made at the first call.
PostgresCluster& SharedCluster();
