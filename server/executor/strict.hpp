// Strict mode: an engine's shell may be confined so that it reaches nothing but its
// account's proxy.
#pragma once

namespace zvt::executor {

// True only when ORVANE_STRICT is set and the sandbox refuses a UDP socket to
// 192.0.2.1:9 with "operation not permitted".
bool Confined();

}  // namespace zvt::executor
