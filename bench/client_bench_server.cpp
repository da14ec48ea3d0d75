// The local API stand-in for bench/client_bench.sh: a TLS server whose
// certificate names the API host, behind a CONNECT proxy. Prints
// "PROXY_URL CA_FILE" on one line, then serves until its input ends.
//   /small  a 1 KiB JSON body
//   /big    a 100 MiB ASCII body
#include <iostream>
#include <string>

#include "connect_proxy.h"
#include "tls_server.h"

int main() {
  fixtures::TLSServer server(fixtures::TLSServer::Options{{"api.appstoreconnect.apple.com"}});
  fixtures::ConnectProxy proxy(server.port());
  const std::string small = "{\"data\":\"" + std::string(1024 - 11, 'a') + "\"}";
  const std::string big(100u * 1024 * 1024, 'b');
  server.on("/small", [&](const fixtures::RecordedRequest&) {
    return fixtures::replyWith(200, small, {{"Content-Type", "application/json"}});
  });
  server.on("/big", [&](const fixtures::RecordedRequest&) {
    return fixtures::replyWith(200, big, {{"Content-Type", "text/plain"}});
  });
  std::cout << proxy.url() << " " << server.caFile() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::cerr << "requests served: " << server.requests().size()
            << ", connections: " << server.connectionsAccepted() << "\n";
  return 0;
}
