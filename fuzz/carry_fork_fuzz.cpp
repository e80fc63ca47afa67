// A Claude session file as the engine switch copies it for another Claude-kind engine: the
// first byte picks the rule (an AI provider's or a Claude account's), the rest is the file.
// The source is never changed; a copy, when one is made, keeps every line the rule keeps, each
// record that was JSON stays JSON, and no record kept names as its parent a left-out one that
// comes before its children, as the file orders them.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/record/carry.hpp"
#include "server/window/record/rewrite.hpp"

using namespace zvt;
using namespace zvt::window;
namespace json = boost::json;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Lines {
  size_t objects = 0, others = 0;
  std::set<std::string> uuids;
  // Uuids whose record comes before every line that names them as parent: the file's own
  // order, in which the copy relinks children of a left-out record.
  std::set<std::string> parentsFirst;
  // Parents as the server writes them ("key":"value", no blank after the colon); the rest
  // is left as it stands.
  std::set<std::string> parents;
};

Lines survey(std::string_view text) {
  Lines out;
  std::set<std::string> named;  // named as a parent so far
  for (std::string_view line : base::split(text, '\n')) {
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      ++out.others;
      continue;
    }
    ++out.objects;
    const auto& o = v.get_object();
    if (auto* u = o.if_contains("uuid"); u && u->is_string()) {
      const std::string id(u->get_string());
      if (!out.uuids.contains(id) && !named.contains(id)) out.parentsFirst.insert(id);
      out.uuids.insert(id);
    }
    for (const char* k : {"parentUuid", "logicalParentUuid"})
      if (auto* p = o.if_contains(k); p && p->is_string()) {
        named.emplace(p->get_string());
        const std::string raw = "\"" + std::string(k) + "\":" + jsonLiteral(p->get_string());
        // A record naming its parent twice is left out: JSON readers differ on which one counts.
        const std::string key = "\"" + std::string(k) + "\":";
        const size_t first = line.find(key);
        const bool twice = first != std::string_view::npos && line.find(key, first + 1) != std::string_view::npos;
        if (!twice && line.find(raw) != std::string_view::npos) out.parents.emplace(p->get_string());
      }
  }
  return out;
}

void clear(const std::string& dir, const std::string& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != keep) ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-carry-fork-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const DropRule rule = (data[0] & 1) ? DropRule::kClaude : DropRule::kProvider;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string name = "2f1c0b6e-3a4d-4c5b-9e8f-7a6b5c4d3e2f.jsonl";
  const std::string path = dir + "/" + name;
  if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");

  auto forked = forkSession(path, rule);
  if (base::read_file(path).value_or("") != text) fail("the copy changed its source");
  if (!forked) fail("a readable session could not be copied");
  if (forked->id.empty()) {
    if (forked->dropped != 0) fail("records left out but no copy made");
  } else {
    const auto copy = base::read_file(dir + "/" + forked->id + ".jsonl");
    if (!copy) fail("the copy named is missing");
    const Lines before = survey(text), after = survey(*copy);
    if (after.others != before.others) fail("a line that was not a record was lost or made");
    if (after.objects + static_cast<size_t>(forked->dropped) != before.objects) fail("a record kept turned into something else");
    for (const auto& p : after.parents)
      if (before.parentsFirst.contains(p) && !after.uuids.contains(p) && !p.empty())
        fail("a record kept names a left-out parent");
  }
  clear(dir, name);
  return 0;
}
