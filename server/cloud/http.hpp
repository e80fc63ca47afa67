// The small transport the cloud client sends through: one POST, its reply bounded.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::cloud {

struct HTTPRequest {
  std::string url;
  // Sent as given, in this order; a "Host" entry replaces the one the URL implies.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::string body;  // at most the cap the call gave; the rest is never read
};

// A request that could not be made at all (a bad URL, a header value with a line break): its
// text is kept whole, unlike a transport error's.
inline constexpr base::ErrorId ErrBadRequest{"bad request"};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // One POST bound to `ctx`: a redirect is returned as it came, never followed. A transfer the
  // context ended fails with the context's error text.
  virtual base::Result<HTTPResponse> Post(const base::Context& ctx, const HTTPRequest& req,
                                          size_t max_body) const = 0;
};

// The shared libcurl client: certificates verified, no redirects, no overall time-out (the
// caller's context bounds each call), no proxy for a loopback address.
std::shared_ptr<const HTTPClient> DefaultHTTP();

}  // namespace zvt::cloud
