// A host for the bridge benchmarks: listens on a Unix-domain socket and, on
// each connection, reads one line and answers at once with a line of the
// requested size (a small JSON reply when the size is 0), then closes.
// Usage: bridge_host <socket-path> <reply-bytes>   (runs until killed)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket-path> <reply-bytes>\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string path = argv[1];
  const size_t size = std::strtoull(argv[2], nullptr, 10);
  // Built by appends: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // `"\"" + std::string(...)`.
  std::string reply;
  if (size == 0) {
    reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  } else {
    reply += '"';
    reply.append(size > 2 ? size - 2 : 0, 'r');
    reply += '"';
  }
  reply += '\n';

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  char buffer[65536];
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string line;
    ssize_t count;
    while (line.find('\n') == std::string::npos &&
           (count = read(connection, buffer, sizeof buffer)) > 0) {
      line.append(buffer, static_cast<size_t>(count));
    }
    for (size_t offset = 0; offset < reply.size();) {
      count = write(connection, reply.data() + offset, reply.size() - offset);
      if (count <= 0) break;
      offset += static_cast<size_t>(count);
    }
    close(connection);
  }
}
