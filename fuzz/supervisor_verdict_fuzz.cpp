// A goal review's answer as the verdict reader takes it: the object found is a balanced
// part of the text, a verdict read holds a boolean done key, and its texts keep to their
// bound.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/strings.hpp"
#include "server/window/checklist/decide.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view obj = firstJSONObject(text);
  if (!obj.empty()) {
    if (obj.front() != '{' || obj.back() != '}') fail("the object is not braced");
    if (obj.data() < text.data() || obj.data() + obj.size() > text.data() + text.size()) fail("outside the text");
    if (obj.data() != text.data() + text.find('{')) fail("not the first object");
  }
  auto v = parseSupVerdict(text);
  if (v.ok) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(obj, ec);
    if (ec || !parsed.is_object() || !parsed.as_object().contains("done")) fail("a verdict without done");
    if (!parsed.as_object().at("done").is_bool()) fail("done is not a flag");
  }
  if (base::rune_count(v.why) > 600 || base::rune_count(v.next) > 600) fail("a text beyond its bound");
  return 0;
}
