// A real HTTP/2 server for tests: nginx, started as an ordinary child
// process (no root, no daemon, a single process) with a private
// configuration, pid, temporary and log files in a folder of its own,
// serving TLS on a loopback port with a certificate of a throwaway CA.
//
//   fixtures::NginxServer nginx({.dnsNames = {"api.example.test"}, .server = "..."});
//   ASSERT_TRUE(nginx.started()) << nginx.startError();
//   ... a client trusting nginx.caFile() talks to 127.0.0.1:nginx.port()
//
// Every request is logged, one line each, as
//   PROTOCOL METHOD URI STATUS auth=yes|no body=BODY conn=N gzip=RATIO
// where auth says whether an Authorization header came along, BODY is the
// request body escaped as JSON (empty unless a location read it, which the
// proxied locations do), N is the connection's serial number and RATIO the
// compression ratio of a gzipped response ("" if none).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "test_keys.h"

namespace fixtures {

class NginxServer {
 public:
  // Every member has a default, so designated initializers may leave any out.
  struct Options {
    // DNS names the certificate carries besides "localhost".
    std::vector<std::string> dnsNames{};
    // Directives of the TLS server block: locations, keepalive_requests.
    // In it "{port}" stands for the TLS port, "{dir}" for dir(), and
    // "{backend}" for the address of a plain HTTP server block that answers
    // every request with 200 (201 for POST) and a JSON body naming the
    // method, for proxy_pass.
    std::string server{};
  };

  // The nginx program: /usr/sbin/nginx or the first in PATH; nullopt when
  // none is installed.
  static std::optional<std::string> program();

  explicit NginxServer(Options options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // True once nginx accepts connections; startError() says why not.
  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }

  int port() const { return port_; }
  // A PEM file with the CA certificate, for clients to trust.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // The server's private folder, where files to serve can be put.
  const std::string& dir() const { return dir_; }
  // The access log so far, one entry per request.
  std::vector<std::string> accessLog() const;

 private:
  bool waitUntilListening();

  std::string dir_;
  int port_ = 0;
  int backendPort_ = 0;
  bool started_ = false;
  std::string startError_;
  std::unique_ptr<Process> nginx_;
};

}  // namespace fixtures
