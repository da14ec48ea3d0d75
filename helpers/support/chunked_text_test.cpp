#include "chunked_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "text.h"

namespace support {
namespace {

// Bytes that exercise every way a chunk boundary could fall inside a
// sequence: valid sequences of 2, 3 and 4 bytes, U+2028, truncated and
// invalid ones.
std::string mixedText(size_t size) {
  const std::string pieces[] = {
      "a",    "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\"", "\xE2\x80",
      "\xFF", "\x80\x80", "\t",           "\xF0\x9F\x98",     "<",  "\n"};
  std::string out;
  for (size_t i = 0; out.size() < size; i = (i * 7 + 3) % std::size(pieces)) out += pieces[i];
  out.resize(size);
  return out;
}

TEST(ChunkedText, KeepsEveryByteInOrder) {
  const std::string text = mixedText(3 * 1024 * 1024 + 17);
  ChunkedText chunks;
  for (size_t at = 0; at < text.size(); at += 1000)
    chunks.append(std::string_view(text).substr(at, 1000));
  EXPECT_EQ(chunks.size(), text.size());
  EXPECT_GT(chunks.chunkCount(), 3u);
  EXPECT_TRUE(chunks == text);
  EXPECT_EQ(chunks.str(), text);
}

// Each chunk decodes as its part of the whole does: no sequence that could
// be valid is split between two chunks.
TEST(ChunkedText, ChunksSplitNoSequence) {
  const std::string text = mixedText(2 * 1024 * 1024 + 5);
  for (size_t step : {1u, 3u, 4096u, 65537u}) {
    SCOPED_TRACE(step);
    ChunkedText chunks;
    for (size_t at = 0; at < text.size(); at += step)
      chunks.append(std::string_view(text).substr(at, step));
    std::string pieceWise;
    for (size_t i = 0; i < chunks.chunkCount(); ++i) pieceWise += toValidUTF8(chunks.chunk(i));
    EXPECT_EQ(pieceWise, toValidUTF8(text));
  }
}

TEST(ChunkedText, ReadsFromADescriptorAndReleasesChunks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = mixedText(1024 * 1024);
  std::thread writer([&] {
    (void)!::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
  });
  ChunkedText chunks;
  while (chunks.readFrom(fds[0]) > 0) {
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(chunks == text);
  size_t first = chunks.chunk(0).size();
  chunks.releaseFirst();
  EXPECT_EQ(chunks.size(), text.size() - first);
  EXPECT_TRUE(chunks == std::string_view(text).substr(first));
}

}  // namespace
}  // namespace support
