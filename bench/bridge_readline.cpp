// readLine on an 8 MiB reply line arriving over a Unix-domain socket pair:
// the bridge's peek-then-take reader against reading one byte per call (the
// plain way to never read past the line feed) and against plain large reads
// (the floor, which may take bytes beyond the line feed).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "VexlorMCPHelperTesting.h"

namespace {

constexpr size_t kLineBytes = 8 << 20;

std::optional<std::string> readOneByteAtATime(int fd) {
  std::string line;
  for (;;) {
    char byte;
    ssize_t count = read(fd, &byte, 1);
    if (count < 0) throw VexlorMCPHelperTesting::HelperError::bridgeUnavailable;
    if (count == 0 || byte == '\n') break;
    line.push_back(byte);
  }
  return line;
}

std::optional<std::string> readLarge(int fd) {
  std::string line;
  char buffer[256 * 1024];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    const void* lineFeed = std::memchr(buffer, '\n', static_cast<size_t>(count));
    line.append(buffer, lineFeed ? static_cast<const char*>(lineFeed) - buffer
                                 : static_cast<size_t>(count));
    if (lineFeed) break;
  }
  return line;
}

template <std::optional<std::string> (*Read)(int)>
void BM_ReadLine(benchmark::State& state) {
  const std::string sent = std::string(kLineBytes, 'r') + "\n";
  for (auto _ : state) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) state.SkipWithError("socketpair");
    std::thread writer([&] {
      for (size_t offset = 0; offset < sent.size();) {
        ssize_t count = write(ends[1], sent.data() + offset, sent.size() - offset);
        if (count <= 0) break;
        offset += static_cast<size_t>(count);
      }
    });
    std::optional<std::string> line = Read(ends[0]);
    writer.join();
    close(ends[0]);
    close(ends[1]);
    if (!line || line->size() != kLineBytes) state.SkipWithError("wrong line");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sent.size()));
}

BENCHMARK(BM_ReadLine<readLarge>)
    ->Name("ReadLine/floor_large_reads")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLine<VexlorMCPHelperTesting::readLine>)
    ->Name("ReadLine/bridge_peek_then_take")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLine<readOneByteAtATime>)
    ->Name("ReadLine/one_byte_per_call")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
