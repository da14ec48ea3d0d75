// The floor for one "cli.exec" of kovad: the least a program can do for the
// same exchange. It runs the tool named by VEXLOR_KOVA_TOOL_PATH (no
// arguments) with its standard output on a pipe, reads that pipe to its end
// into one buffer, then escapes the text for JSON in one pass into a second
// buffer holding the whole response line
//   {"id":"1","result":{"exitCode":N,"stdout":"..."}}\n
// and writes it to standard output. It escapes what kovad must escape (the
// quote, the backslash, control characters, U+2028 and U+2029) and copies
// everything else as it is: no UTF-8 check, no request parsing, no stderr.
// Standard input is not read. Peak memory is the text plus the line.
// Usage: VEXLOR_KOVA_TOOL_PATH=tool kovad_cli_floor > line
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// What each byte becomes: 0 copied as it is, 'u' \u00XX, 'e' the start of
// a three-byte sequence that may be U+2028 or U+2029, else the letter after
// a backslash.
struct EscapeTable {
  char kind[256] = {};
  EscapeTable() {
    for (int c = 0; c < 0x20; ++c) kind[c] = 'u';
    kind['\b'] = 'b';
    kind['\f'] = 'f';
    kind['\n'] = 'n';
    kind['\r'] = 'r';
    kind['\t'] = 't';
    kind['"'] = '"';
    kind['\\'] = '\\';
    kind[0xE2] = 'e';
  }
};

// The first byte at or after `p` that is not copied as it is, tested
// sixteen bytes at a time (SSE2 or NEON code from the compiler's vector type).
const unsigned char* skipRun(const unsigned char* p, const unsigned char* end,
                             const EscapeTable& table) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  while (end - p >= 16) {
    Bytes v;
    std::memcpy(&v, p, 16);
    auto stops = (v < 0x20) | (v == '"') | (v == '\\') | (v == 0xE2);
    uint64_t halves[2];
    std::memcpy(halves, &stops, 16);
    if (halves[0] | halves[1]) break;
    p += 16;
  }
  while (p < end && table.kind[*p] == 0) ++p;
  return p;
}

// Writes the escaped form of [in, in + size) at `out`, which has room for
// six bytes per input byte; returns the end of what it wrote.
char* escape(const unsigned char* in, size_t size, char* out) {
  static const EscapeTable table;
  static const char hex[] = "0123456789abcdef";
  const unsigned char* end = in + size;
  while (in < end) {
    const unsigned char* run = skipRun(in, end, table);
    std::memcpy(out, in, static_cast<size_t>(run - in));
    out += run - in;
    if (run == end) break;
    const unsigned char c = *run;
    in = run + 1;
    switch (const char k = table.kind[c]) {
      case 'u':
        std::memcpy(out, "\\u00", 4);
        out[4] = hex[c >> 4];
        out[5] = hex[c & 15];
        out += 6;
        break;
      case 'e':
        if (end - run >= 3 && run[1] == 0x80 && (run[2] == 0xA8 || run[2] == 0xA9)) {
          std::memcpy(out, run[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          out += 6;
          in = run + 3;
        } else {
          *out++ = static_cast<char>(c);
        }
        break;
      default:
        out[0] = '\\';
        out[1] = k;
        out += 2;
    }
  }
  return out;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  const char* tool = std::getenv("VEXLOR_KOVA_TOOL_PATH");
  if (tool == nullptr || *tool == '\0') {
    std::fprintf(stderr, "kovad_cli_floor: VEXLOR_KOVA_TOOL_PATH is not set\n");
    return 2;
  }
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char* argv[] = {const_cast<char*>(tool), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, tool, &actions, nullptr, argv, environ) != 0) return 1;
  ::close(out[1]);

  // Grown by doubling with realloc, which moves large blocks by remapping
  // their pages rather than copying them.
  size_t capacity = 1 << 20, size = 0;
  auto* text = static_cast<unsigned char*>(std::malloc(capacity));
  for (;;) {
    if (size == capacity) {
      capacity *= 2;
      text = static_cast<unsigned char*>(std::realloc(text, capacity));
    }
    if (text == nullptr) return 1;
    ssize_t n = ::read(out[0], text + size, capacity - size);
    if (n == 0) break;
    if (n < 0) return 1;
    size += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return 1;
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  // Room for the worst case; only the pages written are ever touched.
  char head[64];
  const int headSize =
      std::snprintf(head, sizeof head, "{\"id\":\"1\",\"result\":{\"exitCode\":%d", exitCode);
  auto* line = static_cast<char*>(std::malloc(static_cast<size_t>(headSize) + 16 + 6 * size));
  if (line == nullptr) return 1;
  char* end = line;
  std::memcpy(end, head, static_cast<size_t>(headSize));
  end += headSize;
  if (size > 0) {
    std::memcpy(end, ",\"stdout\":\"", 11);
    end = escape(text, size, end + 11);
    *end++ = '"';
  }
  std::memcpy(end, "}}\n", 3);
  end += 3;
  return writeAll(1, line, static_cast<size_t>(end - line)) ? 0 : 1;
}
