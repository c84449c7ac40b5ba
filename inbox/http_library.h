#pragma once
// The one place the inbox reaches into cpp-httplib beyond its public API.
//
// Supported: cpp-httplib 0.11.x (Debian 12 ships 0.11.4; inbox/CMakeLists.txt
// refuses any other version at configure time). The gate reads and frames
// every request itself and hands httplib one whole request at a time in
// memory, so all it needs of httplib's insides is the protected
// Server::process_request, whose signature later releases changed: a port to
// one of them changes this file and the range in the CMakeLists.txt, nothing
// else. Sockets, the accept loop, its threads and its socket options are the
// gate's own; httplib's are never used for a client.
//
// One more thing this version needs: a content provider (a site file sent in
// pieces) writes only while the server "runs", which only httplib's own accept
// loop marks. So that loop runs idle, on a thread of its own, on a Unix
// socket whose name is removed as soon as it listens: no one can ever
// connect to it.
#include <httplib.h>

#include <functional>
#include <thread>

namespace inbox {

class HttpHandlers : public httplib::Server {
 public:
  ~HttpHandlers() override { EndRunning(); }

 protected:
  // Marks the server as running, and no longer: before the first request and
  // after the last.
  void StartRunning();
  void EndRunning();

  // Parses the one request `stream` holds, routes it to the handlers
  // registered on this server and writes the response to `stream`. False when
  // the request could not be read or the response not written. `close`: the
  // response says the connection ends; `closed` is set when the request asked
  // for that.
  bool Answer(httplib::Stream& stream, bool close, bool& closed,
              const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, close, closed, setup);
  }

 private:
  std::thread idle_;
};

}  // namespace inbox
