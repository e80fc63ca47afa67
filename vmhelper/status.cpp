#include "vmhelper/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <variant>

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"

namespace zvt::vmhelper {

StatusWriter::StatusWriter(std::FILE* out, std::function<int64_t()> clock) : out_(out), clock_(std::move(clock)) {
  if (!clock_)
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::string StatusWriter::record(const std::string& state, const Extra& extra) const {
  using Value = std::variant<int64_t, std::string, const std::map<std::string, int64_t>*>;
  std::map<std::string, Value> rec;
  rec["state"] = state;
  rec["pid"] = int64_t{::getpid()};
  rec["at"] = clock_();
  rec["ports"] = &ports_;
  for (const auto& [k, v] : extra) rec[k] = v;
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  for (const auto& [k, v] : rec) {
    w.key(k);
    if (auto i = std::get_if<int64_t>(&v)) {
      w.int64(*i);
    } else if (auto s = std::get_if<std::string>(&v)) {
      w.string(*s);
    } else {
      w.begin_object();
      for (const auto& [gp, lp] : *std::get<2>(v)) w.field(gp, lp);
      w.end_object();
    }
  }
  w.end_object();
  return out;
}

void StatusWriter::write(const std::string& state, const Extra& extra, bool quiet) {
  if (!quiet) {
    std::string line = "state=" + state + " [";
    if (extra.empty()) line += ":";
    bool first = true;
    for (const auto& [k, v] : extra) {
      if (!first) line += ", ";
      first = false;
      line += "\"" + k + "\": \"" + v + "\"";
    }
    line += "]\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
  last_state_ = state;
  last_extra_ = extra;
  if (!path_) return;
  // write_file_via removes a stale temporary file first and renames over the old record.
  // The server reads the record at 1 MiB.
  (void)base::write_file_via(*path_, *path_ + ".tmp", record(state, extra), 0600, size_t{1} << 20);
}

void StatusWriter::rewrite_if_gone() {
  if (!path_ || last_state_.empty()) return;
  struct stat st {};
  if (::lstat(path_->c_str(), &st) == 0) return;
  std::fputs("status file was gone; writing it again\n", out_);
  std::fflush(out_);
  write(last_state_, last_extra_, true);
}

}  // namespace zvt::vmhelper
