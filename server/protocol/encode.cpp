// The encoders of the protocol's records, compiled once here so that code which sends
// frames only includes the record declarations.
#include "server/protocol/codec.hpp"
#include "server/protocol/fields.hpp"
#include "server/protocol/record_list.inc"

namespace zvt::protocol {

#define ZVT_ENCODER(R) \
  void encode_value(Encoder& e, const R& r) { encode_fields(e, r); }
ZVT_PROTOCOL_RECORDS(ZVT_ENCODER)
#undef ZVT_ENCODER

}  // namespace zvt::protocol
