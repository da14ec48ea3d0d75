// The floor for kovad's request loop: reads requests line by line and
// answers each with one fixed line in one write, doing nothing else.
#include <unistd.h>

#include <cstring>

int main() {
  static const char kAnswer[] =
      "{\"id\":\"1\",\"result\":{\"protocolVersion\":\"1\",\"version\":\"1.0.2\","
      "\"sessionOpen\":false}}\n";
  char buf[64 * 1024];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) {
    for (char* p = buf; (p = static_cast<char*>(std::memchr(p, '\n', buf + n - p))) != nullptr;
         ++p) {
      if (::write(1, kAnswer, sizeof kAnswer - 1) < 0) return 1;
    }
  }
  return 0;
}
