// The floor for the bridge benchmarks: the least a program can do for the
// same exchange. For each line of standard input it connects to the socket,
// writes the line, reads the reply up to its line feed with large reads and
// writes it to standard output; no trimming, parsing, checks or retries.
// Usage: bridge_floor <socket-path> < lines
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

namespace {

bool writeAll(int fd, const std::string& bytes) {
  for (size_t offset = 0; offset < bytes.size();) {
    ssize_t count = write(fd, bytes.data() + offset, bytes.size() - offset);
    if (count <= 0) return false;
    offset += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  std::string line;
  std::string reply;
  std::string buffer(256 * 1024, '\0');
  while (std::getline(std::cin, line)) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    if (!writeAll(fd, line + "\n")) return 1;
    reply.clear();
    ssize_t count;
    while ((count = read(fd, buffer.data(), buffer.size())) > 0) {
      reply.append(buffer.data(), static_cast<size_t>(count));
      if (std::memchr(buffer.data(), '\n', static_cast<size_t>(count)) != nullptr) break;
    }
    close(fd);
    if (!writeAll(STDOUT_FILENO, reply)) return 1;
  }
}
