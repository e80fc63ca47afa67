// Serving the direct server and the relay client at the same time.
#pragma once

#include <memory>
#include <string>

#include "server/transport/conn.hpp"

namespace zvt::transport {

struct legExit {
  std::string name;  // "direct" or "relay"
  base::Status err;
};

// Runs both legs until both stop. Stops at once when the context ends, and fails with the
// start-up message when the direct leg cannot get its port.
base::Status serveLegs(const base::Context& ctx, const Handler& h, std::shared_ptr<legServer> direct,
                       std::shared_ptr<legServer> relay);

class Both final : public Transport {
 public:
  Both(std::shared_ptr<legServer> direct, std::shared_ptr<legServer> relay)
      : Direct(std::move(direct)), Relay(std::move(relay)) {}
  base::Status Serve(const base::Context& ctx, Handler h) override { return serveLegs(ctx, h, Direct, Relay); }

  std::shared_ptr<legServer> Direct;
  std::shared_ptr<legServer> Relay;
};

}  // namespace zvt::transport
