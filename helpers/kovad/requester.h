// The contract between the service and the API client of a session: the
// records that cross it and the one operation a session offers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunked_text.h"
#include "context.h"
#include "error.h"

namespace kovad {

// One API call as the host sent it. Method, Path and Headers are unchecked.
struct rawRequest {
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::optional<std::string> Body;  // absent when the host sent none
};

// Header names (canonical form, byte order) to all their values in order.
using headerMap = std::map<std::string, std::vector<std::string>>;

struct rawResponse {
  int64_t StatusCode = 0;
  headerMap Headers;
  support::ChunkedText Body;  // the whole body, possibly empty
};

// An open session. do_ may be called from several threads at once. It gives
// up whatever it waits for when `ctx` ends and returns an error. An HTTP error
// status is a response, not an error.
class requester {
 public:
  virtual ~requester() = default;
  virtual support::Result<std::unique_ptr<rawResponse>> do_(const support::ContextPtr& ctx,
                                                            const rawRequest& req) = 0;
};

}  // namespace kovad
