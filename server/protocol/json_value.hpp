// Decoding wire records from an already parsed Boost.JSON value, for code that reads a
// larger document holding a record (the control socket's call, state files). Include
// <boost/json.hpp> in the .cpp that calls this.
#pragma once

#include "base/error.hpp"
#include "server/protocol/codec.hpp"

namespace boost::json {
class value;
}

namespace zvt::protocol {

// As from_json, from a parsed value. r should be freshly made (zero); fields the value does
// not name keep what r holds.
template <WireRecord R>
base::Status decode_value(const boost::json::value& v, R& r);

}  // namespace zvt::protocol
