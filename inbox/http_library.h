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
// gate's own; httplib's are never used.
#include <httplib.h>

#include <functional>

namespace inbox {

class HttpHandlers : public httplib::Server {
 protected:
  // Parses the one request `stream` holds, routes it to the handlers
  // registered on this server and writes the response to `stream`. False when
  // the request could not be read or the response not written. `close`: the
  // response says the connection ends; `closed` is set when the request asked
  // for that.
  bool Answer(httplib::Stream& stream, bool close, bool& closed,
              const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, close, closed, setup);
  }
};

}  // namespace inbox
