// A libcurl transfer's body kept up to a cap, and the transfer ended when its caller's context
// ends. For targets that link zvt_curl.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/context.hpp"

namespace zvt::base {

struct CurlBody {
  std::string data;
  size_t max = 0;
  bool capped = false;  // the cap was reached and the rest left unread
};

// CURLOPT_WRITEFUNCTION with a CurlBody as CURLOPT_WRITEDATA: keeps what fits, then ends the
// transfer.
inline size_t curl_body_write(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<CurlBody*>(user);
  const size_t len = size * n;
  const size_t room = b->max - b->data.size();
  if (len > room) {
    b->data.append(p, room);
    b->capped = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

// CURLOPT_XFERINFOFUNCTION with a const Context* as CURLOPT_XFERINFODATA.
inline int curl_context_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->done() ? 1 : 0;
}

}  // namespace zvt::base
