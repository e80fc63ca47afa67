// A small command-line flag parser: "-f v", "-f=v", one or two dashes, booleans only as
// "-f" or "-f=false", parsing stops at the first non-flag argument.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zvt::cli {

// Carried by every parse error; the parser has already printed it with the usage.
inline constexpr base::ErrorId ErrFlagParse{"flag parse"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void add_string(std::string name, std::string* target, std::string def, std::string help);
  void add_bool(std::string name, bool* target, bool def, std::string help);

  // Parses args. On an error (unknown flag, bad value, missing value, -h/-help) the message
  // and the usage listing are written to `err_out` and the error is returned.
  base::Status parse(const std::vector<std::string>& args, std::string* err_out);

  const std::set<std::string>& seen() const { return seen_; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    bool is_bool;
    std::string* s;
    bool* b;
    std::string def;
    std::string help;
  };
  const Flag* find(const std::string& name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::set<std::string> seen_;
  std::vector<std::string> rest_;
};

// Accepted spellings of a boolean flag value: 1, t, T, TRUE, true, True and their false forms.
std::optional<bool> parse_bool(const std::string& s);

}  // namespace zvt::cli
