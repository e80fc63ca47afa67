// The carrier under a sealed connection: one call moves exactly one whole message.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::transport {

class msgChannel {
 public:
  virtual ~msgChannel() = default;
  virtual base::Status CloseMsg() = 0;
  virtual base::Status PingMsg(const base::Context& ctx) = 0;
  virtual base::Result<std::string> ReadMsg(const base::Context& ctx) = 0;
  virtual base::Status WriteMsg(const base::Context& ctx, std::string_view msg) = 0;
};

}  // namespace zvt::transport
