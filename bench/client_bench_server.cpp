// The local API stand-in for bench/client_bench.sh and bench/payload_bench.sh:
// a TLS server whose certificate names the API host, behind a CONNECT proxy.
// Prints "PROXY_URL CA_FILE" on one line, then serves until its input ends.
//   /small  a 1 KiB JSON body
//   /big    a 100 MiB ASCII body
// With --upstream PORT it also runs a second CONNECT proxy that tunnels
// every host to 127.0.0.1:PORT (another server, such as one that speaks
// HTTP/2), and prints its URL as a third field.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "connect_proxy.h"
#include "tls_server.h"

int main(int argc, char** argv) {
  int upstream = 0;
  if (argc == 3 && std::strcmp(argv[1], "--upstream") == 0) {
    upstream = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::cerr << "usage: " << argv[0] << " [--upstream PORT]\n";
    return 2;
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
  std::cout << proxy.url() << " " << server.caFile();
  if (upstreamProxy) std::cout << " " << upstreamProxy->url();
  std::cout << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::cerr << "requests served: " << server.requests().size()
            << ", connections: " << server.connectionsAccepted() << "\n";
  return 0;
}
