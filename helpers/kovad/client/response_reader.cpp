#include "response_reader.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "http_header.h"
#include "redirect.h"

namespace kovad {
namespace {

const std::string* firstValue(const headerMap& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// True when the Content-Encoding values name exactly one coding, gzip: that
// is the only one kovad offers and undoes. Anything else (another coding, or
// several stacked) is handed on as received.
bool isGzipOnly(const headerMap& headers) {
  auto it = headers.find("Content-Encoding");
  if (it == headers.end()) return false;
  std::string_view coding;
  for (const auto& value : it->second) {
    for (std::string_view rest = value; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view item = trimHeaderSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (!coding.empty()) return false;
      coding = item;
    }
  }
  return equalASCIIFold(coding, "gzip") || equalASCIIFold(coding, "x-gzip");
}

}  // namespace

void responseReader::headersComplete() {
  headersDone = true;
  redirect = followsRedirect(status, firstValue(headers, "Location"));
  if (redirect) return;
  if (decodeGzip && isGzipOnly(headers)) gunzip = std::make_unique<gzipDecoder>();
}

size_t responseReader::onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto& r = *static_cast<responseReader*>(userdata);
  const size_t total = size * count;
  // Called by libcurl: nothing may unwind through its frames. Only
  // allocations throw in here; a short count ends the transfer.
  try {
    if (auto err = r.ctx.err()) {
      r.callbackError = std::move(err);
      return 0;
    }
    if (r.headersDone) return total;  // trailers: not part of the header map
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (r.status >= 200) r.headersComplete();
      if (r.headersDone && r.endAfterHeaders) {
        r.endedAfterHeaders = true;
        return 0;
      }
      return total;
    }
    if (line.substr(0, 5) == "HTTP/") {
      // Every status line starts a new header block: only the final
      // response's headers are reported, not those of 1xx responses.
      size_t space = line.find(' ');
      r.status = space == std::string_view::npos
                     ? 0
                     : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
      r.headers.clear();
      r.lastName_.clear();
      return total;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous value.
      auto it = r.headers.find(r.lastName_);
      // Joined with one space; a blank line or an empty value adds none, so
      // values never start or end with a blank.
      std::string_view more = trimHeaderSpace(line);
      if (it != r.headers.end() && !it->second.empty() && !more.empty()) {
        std::string& value = it->second.back();
        if (!value.empty()) value += ' ';
        value += more;
      }
      return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string name = canonicalHeaderKey(line.substr(0, colon));
    r.headers[name].emplace_back(trimHeaderSpace(line.substr(colon + 1)));
    r.lastName_ = std::move(name);
  } catch (...) {
    r.outOfMemory = true;
    return 0;
  }
  return total;
}

size_t responseReader::onBodyData(char* data, size_t size, size_t count, void* userdata) {
  auto& r = *static_cast<responseReader*>(userdata);
  const size_t total = size * count;
  // As onHeaderLine.
  try {
    if (auto err = r.ctx.err()) {
      r.callbackError = std::move(err);
      return 0;
    }
    if (r.redirect) return total;
    if (!r.gunzip) {
      r.body.append({data, total});
    } else if (support::Status s = r.gunzip->feed(data, total, r.body, r.ctx); !s) {
      r.callbackError = s.error();
      return 0;
    }
  } catch (...) {
    r.outOfMemory = true;
    return 0;
  }
  return total;
}

void responseReader::restart() {
  status = 0;
  headersDone = false;
  redirect = false;
  headers.clear();
  body = support::ChunkedText();
  gunzip.reset();
  lastName_.clear();
}

headerMap responseReader::takeReportedHeaders() {
  if (gunzip) {
    // The coding has been undone: these described the bytes on the wire,
    // not the body handed on.
    headers.erase("Content-Encoding");
    headers.erase("Content-Length");
  }
  // The framing of one HTTP/1.1 hop, not part of the response.
  headers.erase("Transfer-Encoding");
  return std::move(headers);
}

}  // namespace kovad
