/*
 * Turns a list of terminals into one JSON file and back. On the way out, the records are encoded
 * in memory and then replace the old file in one step; on the way in, a size-bounded read feeds
 * the parser, whose error ends as a log line and an empty list. Output tails are raw terminal
 * bytes, which JSON strings cannot hold as they are, so they travel as base64. A value of the
 * wrong type anywhere rejects the whole file, while a well-formed record that breaks a load rule
 * is skipped alone.
 */
#include "server/localterm/saved.hpp"

#include <boost/json.hpp>

#include <set>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/localterm/ring.hpp"

namespace zvt::localterm {

namespace json = boost::json;

namespace {

// Read and written at one bound, so a saved list is always one that loads.
constexpr size_t kSavedFileMax = size_t{16} << 20;

// A missing key and a null both give an empty string, which is how a null tail loads. Any other
// type throws, and the catch in parseSaved turns that into an error for the whole file.
std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw std::invalid_argument(std::string(k) + " is not a string");
  return std::string(v->as_string());
}

int64_t num(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  // The parser yields uint64 for integers too big for int64, so these are capped:
  // 9223372036854775808 loads as 9223372036854775807 and not as a negative number.
  if (v->is_uint64()) return v->as_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v->as_uint64());
  if (v->is_double()) return base::whole_number(v->as_double());
  throw std::invalid_argument(std::string(k) + " is not a number");
}

}  // namespace

std::string base64Encode(std::string_view raw) { return base::base64_encode(raw); }

bool base64Decode(std::string_view text, std::string& out) {
  auto d = base::base64_decode(text);
  out = d ? std::move(*d) : std::string();
  // Moving the text out of d leaves d engaged, so this still reports the decoding result.
  return d.has_value();
}

std::string encodeSaved(const std::vector<savedTerm>& records) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("version", 1);
  w.key("terms");
  w.begin_array();
  for (const auto& r : records) {
    w.begin_object();
    w.field("id", r.id);
    // Empty titles and zero sizes are left out; str and num read a missing key as the same empty
    // or zero value, so the record survives the round trip.
    if (!r.title.empty()) w.field("title", r.title);
    w.field("dir", r.dir);
    w.field("shellId", r.shellId);
    w.field("shellName", r.shellName);
    w.field("created", r.created);
    w.field("lastActive", r.lastActive);
    w.field("exitCode", r.exitCode);
    w.field("seq", r.seq);
    w.key("tail");
    if (r.tail.empty()) w.null();
    else w.string(base64Encode(r.tail));
    if (r.cols != 0) w.field("cols", r.cols);
    if (r.rows != 0) w.field("rows", r.rows);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

base::Result<std::vector<savedTerm>> parseSaved(std::string_view text, size_t maxTerms) {
  std::vector<savedTerm> out;
  try {
    json::value v = json::parse(text);
    if (!v.is_object()) return base::Failf("not an object");
    auto* terms = v.as_object().if_contains("terms");
    if (!terms || terms->is_null()) return out;
    if (!terms->is_array()) return base::Failf("terms is not a list");
    std::set<std::string> ids;
    for (const auto& item : terms->as_array()) {
      if (!item.is_object()) return base::Failf("a record is not an object");
      const auto& o = item.as_object();
      savedTerm r;
      r.id = str(o, "id");
      r.title = str(o, "title");
      r.dir = str(o, "dir");
      r.shellId = str(o, "shellId");
      r.shellName = str(o, "shellName");
      r.created = num(o, "created");
      r.lastActive = num(o, "lastActive");
      r.exitCode = num(o, "exitCode");
      r.seq = num(o, "seq");
      r.cols = num(o, "cols");
      r.rows = num(o, "rows");
      std::string tail = str(o, "tail");
      // Decoding comes before the skips below, so a broken tail fails the file even in a record
      // past maxTerms or with an empty id.
      if (!base64Decode(tail, r.tail)) return base::Failf("tail of {} is not base64", r.id);
      if (out.size() >= maxTerms) continue;
      // The order matters: the id is recorded only once id and dir are known to be filled. An
      // entry for "b" with an empty dir is dropped without claiming "b", so a later good "b" still
      // loads. Of two good records with one id, the first stays.
      if (r.id.empty() || r.dir.empty() || !ids.insert(r.id).second) continue;
      // A saved tail may carry the alternate-screen switch in front of a full tail.
      size_t limit = kTailSize + (r.tail.starts_with(kAltOn) ? kAltOn.size() : 0);
      // The cut keeps the last kTailSize bytes and then hands them to fromLineStart, so the result
      // can be shorter than kTailSize.
      if (r.tail.size() > limit)
        r.tail = std::string(fromLineStart(std::string_view(r.tail).substr(r.tail.size() - kTailSize)));
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return base::Failf("{}", e.what());
  }
  return out;
}

base::Status writeSaved(const std::string& path, const std::vector<savedTerm>& records) {
  std::string data = encodeSaved(records);
  ZVT_TRYV(base::make_dirs(base::dir_name(path), 0700));
  return base::write_file_atomic_as(path, ".localterms-XXXXXX.json", data, 0600, kSavedFileMax);
}

std::vector<savedTerm> loadSaved(const std::string& path, size_t maxTerms) {
  // An empty path gives no records and no log line, and so does a file that does not exist yet.
  if (path.empty()) return {};
  // The file is ours, but it sits where others may write: read it as a placed file.
  auto text = base::read_placed(path, kSavedFileMax, base::Links::Refuse);
  if (!text) {
    if (!text.error().is(base::ErrNotExist)) base::logf("local terminals: cannot read {}: {}", path, text.error().message());
    return {};
  }
  auto recs = parseSaved(*text, maxTerms);
  if (!recs) {
    base::logf("local terminals: {} is damaged, starting with an empty list: {}", path, recs.error().message());
    return {};
  }
  // Dereferencing recs gives an lvalue, so without the move the whole list, tails included, would
  // be copied.
  return std::move(*recs);
}

}  // namespace zvt::localterm
