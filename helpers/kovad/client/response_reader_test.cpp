#include "response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context.h"

namespace kovad {
namespace {

// The header map that a block of lines gives, each line handed over as
// libcurl hands it: one per call, line break included.
headerMap readHeaders(const std::vector<std::string>& lines) {
  const auto ctx = support::Context::root();
  responseReader reader(*ctx, false);
  for (std::string line : lines) {
    line += "\r\n";
    EXPECT_EQ(responseReader::onHeaderLine(line.data(), 1, line.size(), &reader), line.size());
  }
  std::string end = "\r\n";
  responseReader::onHeaderLine(end.data(), 1, end.size(), &reader);
  return reader.takeReportedHeaders();
}

TEST(ResponseReader, FoldedLinesJoinWithOneSpaceAndNoBlankAtEitherEnd) {
  struct Case {
    std::vector<std::string> lines;
    std::string value;
  } cases[] = {
      {{"X-Folded: first", "  second", "\tthird "}, "first second third"},
      {{"X-Folded: first", " ", "\t"}, "first"},  // blank continuations
      {{"X-Folded:", " second"}, "second"},       // an empty value continued
      {{"X-Folded:  ", "\t", " second  "}, "second"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const headerMap headers = readHeaders(lines);
    ASSERT_EQ(headers.count("X-Folded"), 1u) << c.value;
    EXPECT_EQ(headers.at("X-Folded"), std::vector<std::string>{c.value});
  }
}

}  // namespace
}  // namespace kovad
