// providers.json as the server reads it at start and rewrites it: a file that decodes is
// written back as the same providers; one that does not is moved aside unchanged before
// anything is written, never overwritten unread. Each provider is also resolved against
// its preset and put through the form checks.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/providers/providers.hpp"

using namespace zvt;
namespace json = boost::json;

namespace {

// The file's documented shape: an object whose "providers", when present, is an array of
// objects.
bool decodable(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  auto* p = v.as_object().if_contains("providers");
  if (p == nullptr) return true;
  if (!p->is_array()) return false;
  for (auto& e : p->as_array())
    if (!e.is_object()) return false;
  return true;
}

// The files moved aside, removed as they are read.
std::vector<std::string> takeAside(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with("providers.json.corrupt-")) {
      auto text = base::read_file(dir + "/" + name);
      if (!text) {
        fprintf(stderr, "a file kept aside cannot be read: %s\n", text.error().message().c_str());
        std::abort();
      }
      out.push_back(*text);
      ::unlink((dir + "/" + name).c_str());
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the store's log lines
    char tmpl[] = "/tmp/zvt-providers-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string state = dir + "/windows.json";
  const std::string file = providers::FilePath(state);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto st = base::write_file_atomic(file, text, 0600); !st) {
    fprintf(stderr, "the fixture could not write: %s\n", st.error().message().c_str());
    std::abort();
  }

  auto list = providers::Load(state);
  (void)providers::Retired(state);
  int n = 0;
  for (const auto& i : list) {
    auto info = i.Info(n++);
    if (auto r = i.Resolve()) {
      (void)r->DisplayName("provider");
      if (r->env.size() < 2) std::abort();
    }
    (void)providers::CleanKey(i.apiKey);
    (void)providers::CleanModel(i.model);
    (void)providers::CleanLabel(i.label);
    (void)providers::ValidateBaseURL(i.baseUrl);
    (void)providers::ConsentKeyFor(i.preset, i.baseUrl);
  }

  const bool ok = decodable(text);
  if (auto st = providers::Save(state, list); !st) {
    fprintf(stderr, "providers.json could not be saved: %s\n", st.error().message().c_str());
    std::abort();
  }
  auto aside = takeAside(dir);
  if (ok && !aside.empty()) {
    fprintf(stderr, "a decodable providers.json was moved aside\n");
    std::abort();
  }
  if (!ok && (aside.size() != 1 || aside[0] != text)) {
    fprintf(stderr, "an undecodable providers.json was not kept aside unchanged\n");
    std::abort();
  }
  // What was written reads back as the same providers.
  if (providers::Load(state) != list) {
    fprintf(stderr, "providers.json did not read back as written\n");
    std::abort();
  }
  return 0;
}
