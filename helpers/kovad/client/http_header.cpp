#include "http_header.h"

#include <algorithm>

namespace kovad {
namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool equalASCIIFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

bool isHTTPToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::string canonicalHeaderKey(std::string_view name) {
  if (!isHTTPToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (equalASCIIFold(host, parent)) return true;
  // "[::1]" and friends are literals, never subdomains of anything.
  if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos) {
    return false;
  }
  if (host.size() <= parent.size() + 1) return false;
  std::string_view suffix = host.substr(host.size() - parent.size());
  return host[host.size() - parent.size() - 1] == '.' && equalASCIIFold(suffix, parent);
}

}  // namespace kovad
