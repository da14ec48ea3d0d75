// Header names as HTTP defines them and as kovad reports them.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace kovad {

// True when `s` is a non-empty HTTP token (RFC 9110 tchar): the only shape a
// method or a header name may have on the wire.
bool isHTTPToken(std::string_view s);

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-cased, all other letters lower-cased ("content-type"
// gives "Content-Type"). A name that is not a token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when `a` and `b` are equal with ASCII letters compared without case.
bool equalASCIIFold(std::string_view a, std::string_view b);

// True when `host` equals `parent` or is a subdomain of it, ignoring ASCII
// letter case. Hosts are names without port; an IP literal matches only
// itself.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace kovad
