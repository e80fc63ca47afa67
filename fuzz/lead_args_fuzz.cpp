// A group lead tool's arguments as an agent sends them, decoded against each of the nine
// schemas: a decode either fails with the tool's own name first or fills only fields the
// schema names, and every text it holds or answers with is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.hpp"
#include "server/window/lead/group_args.hpp"

using namespace zvt;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool named(std::string_view schema, std::string_view name) {
  return schema.find("\"" + std::string(name) + "\":{") != std::string_view::npos;
}

void text(const std::optional<std::string>& v, std::string_view schema, std::string_view name) {
  if (!v) return;
  check(named(schema, name));
  check(base::valid_utf8(*v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& t : window::lgToolTexts()) {
    auto r = window::lgDecode(t.name, t.schema, in);
    if (!r) {
      const std::string msg = r.error().message();
      check(msg.starts_with(std::string(t.name) + ": "));
      check(base::valid_utf8(msg));
      continue;
    }
    const auto& a = *r;
    for (auto [v, n] : {std::pair{&a.before, "before"}, {&a.name, "name"}, {&a.role, "role"}, {&a.engine, "engine"},
                        {&a.model, "model"}, {&a.effort, "effort"}, {&a.permMode, "permMode"}, {&a.dir, "dir"},
                        {&a.color, "color"}, {&a.member, "member"}, {&a.text, "text"}, {&a.title, "title"},
                        {&a.notice, "notice"}})
      text(*v, t.schema, n);
    if (a.limit) check(named(t.schema, "limit"));
    if (a.maxBusy) check(named(t.schema, "maxBusy"));
    if (a.chainLimit) check(named(t.schema, "chainLimit"));
    if (a.to) {
      check(named(t.schema, "to"));
      for (const auto& n : *a.to) check(base::valid_utf8(n));
    }
    (void)window::lgToken("model", a.model, true);
    (void)window::lgPerm(a.permMode);
  }
  return 0;
}
