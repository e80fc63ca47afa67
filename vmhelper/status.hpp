// status.json: the helper's state for the server, rewritten whole at every change.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zvt::vmhelper {

using Extra = std::map<std::string, std::string>;

class StatusWriter {
 public:
  // Lines go to `out`; the clock gives Unix seconds (tests pin it).
  explicit StatusWriter(std::FILE* out = stdout, std::function<int64_t()> clock = {});

  // While no path is set nothing is written (before the lock is held).
  void set_path(std::string path) { path_ = std::move(path); }
  const std::optional<std::string>& path() const { return path_; }
  // Guest port (decimal) to the bound local port.
  std::map<std::string, int64_t>& ports() { return ports_; }

  // Never fails: a record that cannot be written leaves the old file as it was.
  void write(const std::string& state, const Extra& extra = {}, bool quiet = false);
  // Writes the last record again when the file has gone (the 5 s tick).
  void rewrite_if_gone();

  // The compact record, keys in byte order.
  std::string record(const std::string& state, const Extra& extra) const;

 private:
  std::FILE* out_;
  std::function<int64_t()> clock_;
  std::optional<std::string> path_;
  std::map<std::string, int64_t> ports_;
  std::string last_state_;
  Extra last_extra_;
};

}  // namespace zvt::vmhelper
