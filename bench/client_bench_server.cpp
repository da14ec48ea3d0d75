// The local API stand-in for bench/client_bench.sh and bench/payload_bench.sh:
// a TLS server whose certificate names the API host, behind a CONNECT proxy.
// Prints "PROXY_URL CA_FILE" on one line, then serves until its input ends.
//   /small  a 1 KiB JSON body
//   /big    a 100 MiB ASCII body
// With --upstream PORT it also runs a second CONNECT proxy that tunnels
// every host to 127.0.0.1:PORT (another server, such as one that speaks
// HTTP/2), and prints its URL as a third field.
// With --h2 it also runs an HTTP/2 server (h2 through ALPN, a CA of its own)
// with the same /small, and /refused, which refuses every request once
// before it answers it as /small, and prints a second line "TLS_PORT H2_PORT H2_CA",
// for callers that reach the servers through a proxy of their own (the TLS
// server offers no ALPN, so every client speaks HTTP/1.1 to it).
// A line "refuse-expectations N close" (or "... read") on the input makes
// the TLS server answer the next N requests carrying "Expect: 100-continue"
// with 417 and then close the connection (or keep it and read the refused
// body), as fixtures::TLSServer::refuseExpectations says.
// A line "counts" on the input prints, on a line of its own,
// "http/1.1 CONNECTIONS HANDSHAKES REQUESTS" and with --h2
// " h2 CONNECTIONS HANDSHAKES STREAMS" (handshakes that chose h2): totals
// since the start, which a caller takes before and after a client's run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "connect_proxy.h"
#include "h2_server.h"
#include "tls_server.h"

int main(int argc, char** argv) {
  int upstream = 0;
  bool h2 = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--upstream") == 0 && i + 1 < argc) {
      upstream = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--h2") == 0) {
      h2 = true;
    } else {
      std::cerr << "usage: " << argv[0] << " [--upstream PORT] [--h2]\n";
      return 2;
    }
  }
  fixtures::TLSServer server(fixtures::TLSServer::Options{{"api.appstoreconnect.apple.com"}});
  fixtures::ConnectProxy proxy(server.port());
  std::unique_ptr<fixtures::ConnectProxy> upstreamProxy;
  if (upstream > 0) upstreamProxy = std::make_unique<fixtures::ConnectProxy>(upstream);
  const std::string small = "{\"data\":\"" + std::string(1024 - 11, 'a') + "\"}";
  const std::string big(100u * 1024 * 1024, 'b');
  server.on("/small", [&](const fixtures::RecordedRequest&) {
    return fixtures::replyWith(200, small, {{"Content-Type", "application/json"}});
  });
  server.on("/big", [&](const fixtures::RecordedRequest&) {
    return fixtures::replyWith(200, big, {{"Content-Type", "text/plain"}});
  });
  std::unique_ptr<fixtures::H2Server> h2Server;
  if (h2) {
    h2Server = std::make_unique<fixtures::H2Server>(
        fixtures::H2Server::Options{{"api.appstoreconnect.apple.com"}});
    h2Server->on("/small",
                 fixtures::H2Action::answer(200, small, {{"content-type", "application/json"}}));
    // Every request refused once (RST_STREAM REFUSED_STREAM), then answered.
    h2Server->cycle("/refused", {fixtures::H2Action::refuse(),
                                 fixtures::H2Action::answer(
                                     200, small, {{"content-type", "application/json"}})});
  }
  std::cout << proxy.url() << " " << server.caFile();
  if (upstreamProxy) std::cout << " " << upstreamProxy->url();
  std::cout << std::endl;
  if (h2Server) {
    std::cout << server.port() << " " << h2Server->port() << " " << h2Server->caFile() << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    int refusals = 0;
    char after[8] = {0};
    if (std::sscanf(line.c_str(), "refuse-expectations %d %7s", &refusals, after) == 2) {
      server.refuseExpectations(refusals, std::strcmp(after, "read") == 0
                                              ? fixtures::TLSServer::AfterRefusal::readBody
                                              : fixtures::TLSServer::AfterRefusal::close);
      continue;
    }
    if (line != "counts") continue;
    std::cout << "http/1.1 " << server.connectionsAccepted() << " " << server.handshakes() << " "
              << server.requests().size();
    if (h2Server) {
      std::cout << " h2 " << h2Server->connectionsAccepted() << " " << h2Server->handshakes() << " "
                << h2Server->streams().size();
    }
    std::cout << std::endl;
  }
  std::cerr << "requests served: " << server.requests().size()
            << ", connections: " << server.connectionsAccepted() << "\n";
  return 0;
}
