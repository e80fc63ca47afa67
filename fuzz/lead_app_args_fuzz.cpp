// A lead tool's arguments as the agent sends them (first byte: which tool's record). Any
// refusal says "invalid arguments: "; what decodes, written back as JSON, decodes again to
// the same record.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/window/lead/app.hpp"

using namespace zvt;
using namespace zvt::window;
namespace json = boost::json;

namespace {

std::string encode(const std::vector<AppArgField>& fields) {
  json::object o;
  for (const auto& f : fields) {
    const std::string key(f.name);
    switch (f.kind) {
      case AppArgField::kText: o[key] = *static_cast<std::string*>(f.dst); break;
      case AppArgField::kOptText:
        if (auto* v = static_cast<std::optional<std::string>*>(f.dst); *v) o[key] = **v;
        break;
      case AppArgField::kOptInt:
        if (auto* v = static_cast<std::optional<int64_t>*>(f.dst); *v) o[key] = **v;
        break;
    }
  }
  return json::serialize(o);
}

template <class Rec>
void check(std::string_view raw) {
  Rec a;
  auto s = appArgs(raw, a.fields());
  if (!s) {
    if (!s.error().message().starts_with("invalid arguments: ")) std::abort();
    return;
  }
  const std::string again = encode(a.fields());
  Rec b;
  if (!appArgs(again, b.fields())) std::abort();
  if (encode(b.fields()) != again) std::abort();
}

struct NoArgs {
  std::vector<AppArgField> fields() { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 20000) return 0;
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: check<NoArgs>(raw); break;
    case 1: check<AppCreateArgs>(raw); break;
    case 2: check<AppSendArgs>(raw); break;
    case 3: check<AppReadArgs>(raw); break;
    case 4: check<AppIdArgs>(raw); break;
    case 5: check<AppUpdateArgs>(raw); break;
    case 6: check<AppKindArgs>(raw); break;
    case 7: check<AppActionArgs>(raw); break;
    default: check<AppRegionArgs>(raw); break;
  }
  return 0;
}
