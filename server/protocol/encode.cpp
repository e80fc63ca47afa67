// The encoders of the protocol's records, compiled once here so that code which sends
// frames only includes the record declarations.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/protocol/codec.hpp"
#include "server/protocol/fields.hpp"
#include "server/protocol/record_list.inc"

namespace zvt::protocol {

namespace {

template <class R>
void encode_record(Encoder& e, const R& r) {
  encode_fields(e, r);
}

// The window list goes to every client at each change of any window, and most of its
// entries are what they were in the last list: a window's entry is encoded again only when
// it changed. Only for the wire's compact form; state files are written as they are.
struct InfoMemo {
  WindowInfo info;
  std::string json;
};
constexpr size_t kInfoMemoMax = 8192;  // windows closed long ago are forgotten past this
std::mutex infoMemoMu;
std::unordered_map<std::string, std::shared_ptr<const InfoMemo>> infoMemo;

void encode_record(Encoder& e, const WindowInfo& r) {
  if (!e.w.compact()) return encode_fields(e, r);
  std::shared_ptr<const InfoMemo> last;
  {
    std::lock_guard l(infoMemoMu);
    if (auto it = infoMemo.find(r.id); it != infoMemo.end()) last = it->second;
  }
  if (last && last->info == r) return e.w.raw(last->json);
  auto made = std::make_shared<InfoMemo>(InfoMemo{r, {}});
  base::JsonWriter w(made->json);
  Encoder one{w, {}};
  encode_fields(one, r);
  e.w.raw(made->json);
  if (!one.fault.empty()) {
    e.note(one.fault);
    return;  // written in its safe form, and not kept: the fault is noted each time
  }
  std::lock_guard l(infoMemoMu);
  if (infoMemo.size() >= kInfoMemoMax) infoMemo.clear();
  infoMemo[r.id] = std::move(made);
}

}  // namespace

#define ZVT_ENCODER(R) \
  void encode_value(Encoder& e, const R& r) { encode_record(e, r); }
ZVT_PROTOCOL_RECORDS(ZVT_ENCODER)
#undef ZVT_ENCODER

}  // namespace zvt::protocol
