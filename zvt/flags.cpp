#include "zvt/flags.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::cli {

std::optional<bool> parse_bool(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

void FlagSet::add_string(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), false, target, nullptr, std::move(def), std::move(help)});
}

void FlagSet::add_bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), true, nullptr, target, def ? "true" : "false", std::move(help)});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->is_bool) out += " string";
    out += "\n    \t" + f->help;
    if (f->is_bool ? f->def == "true" : !f->def.empty()) {
      out += f->is_bool ? " (default true)" : " (default " + base::quote(f->def) + ")";
    }
    out += "\n";
  }
  return out;
}

base::Status FlagSet::parse(const std::vector<std::string>& args, std::string* err_out) {
  auto fail = [&](std::string msg) -> base::Status {
    if (err_out) *err_out += msg + "\n" + usage();
    return base::Fail(ErrFlagParse, std::move(msg));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        if (err_out) *err_out += usage();
        return base::Fail(ErrFlagParse, "flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->is_bool) {
      if (value) {
        auto b = parse_bool(*value);
        if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::quote(*value), name));
        *f->b = *b;
      } else {
        *f->b = true;
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      *f->s = *value;
    }
    seen_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

}  // namespace zvt::cli
