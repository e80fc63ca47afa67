// The group lead tools' schemas, descriptions and strict argument decoding.
#include "server/window/lead/group_args.hpp"

#include <time.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::window {

namespace {

// What the agent sends is outside input: its size and nesting are bounded before anything
// else looks at it. A 50,000-character text escaped as \uXXXX fits with room to spare.
constexpr size_t kMaxArgBytes = 1 << 20;
constexpr int kMaxDepth = 64;

#define LG_COLOR R"("blue, orange, green, purple, red, cyan, gray, yellow or #rrggbb.")"
#define LG_PERM R"({"type":"string","enum":["default","acceptEdits","plan","bypassPermissions"])"

constexpr std::string_view kInfoSchema = R"({"type":"object","properties":{},"additionalProperties":false})";
constexpr std::string_view kHistorySchema =
    R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":200,"description":"How many of the most recent messages (default 30, max 200)."},"before":{"type":"string","description":"Only messages older than this message id (from an earlier group_history result)."}},"additionalProperties":false})";
constexpr std::string_view kCreateSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"Unique member name (max 24 characters, no @ or line breaks)."},"role":{"type":"string","description":"What it is responsible for, what it delivers, how it checks its work."},"engine":{"type":"string","description":"Account/platform id (see accounts_list). Default: the same as yours."},"model":{"type":"string","description":"Model id. Default: the platform's best model."},"effort":{"type":"string","description":"Effort level, e.g. low / medium / high / max. Default: the highest."},"permMode":)" LG_PERM
    R"(,"description":"Default: the same as yours."},"dir":{"type":"string","description":"Existing folder inside the group folder (absolute or relative). Default: the group folder."},"color":{"type":"string","description":)" LG_COLOR
    R"(}},"required":["name","role"],"additionalProperties":false})";
constexpr std::string_view kUpdateSchema =
    R"({"type":"object","properties":{"member":{"type":"string","description":"The member's id or name."},"name":{"type":"string"},"role":{"type":"string"},"engine":{"type":"string","description":"Account/platform id (see accounts_list)."},"model":{"type":"string","description":"Model id, or \"default\"."},"effort":{"type":"string","description":"Effort level, or \"default\"."},"permMode":)" LG_PERM
    R"(},"color":{"type":"string","description":)" LG_COLOR R"(}},"required":["member"],"additionalProperties":false})";
constexpr std::string_view kAssignSchema =
    R"({"type":"object","properties":{"to":{"type":"array","items":{"type":"string"},"minItems":1,"description":"Member names or ids."},"text":{"type":"string","description":"The assignment: what to do, what to deliver, how to verify it."}},"required":["to","text"],"additionalProperties":false})";
constexpr std::string_view kPostSchema =
    R"({"type":"object","properties":{"text":{"type":"string","description":"The message."}},"required":["text"],"additionalProperties":false})";
constexpr std::string_view kPeekSchema =
    R"({"type":"object","properties":{"member":{"type":"string","description":"The member's id or name."},"limit":{"type":"integer","minimum":1,"maximum":100,"description":"How many recent entries (default 20, max 100)."}},"required":["member"],"additionalProperties":false})";
constexpr std::string_view kStopSchema =
    R"({"type":"object","properties":{"member":{"type":"string","description":"The member's id or name."}},"required":["member"],"additionalProperties":false})";
constexpr std::string_view kGroupUpdateSchema =
    R"({"type":"object","properties":{"title":{"type":"string","description":"Group name (max 60 characters)."},"notice":{"type":"string","description":"Group notice; empty string clears it (max 4000 characters)."},"maxBusy":{"type":"integer","minimum":1,"maximum":20,"description":"Members working at once (1-20)."},"chainLimit":{"type":"integer","minimum":1,"maximum":200,"description":"Automatic hand-offs per user message (1-200)."}},"additionalProperties":false})";

#undef LG_COLOR
#undef LG_PERM

constexpr std::string_view kInfoDesc =
    "Show your group: its name, folder, notice, limits (members working at once, automatic hand-offs per round), "
    "whether members are isolated, and every member with its id, name, role, platform/account, model, effort, "
    "permission mode, current status (idle / working / queued / waiting for the user / error / stopped) and who "
    "created it. No parameters.";
constexpr std::string_view kHistoryDesc =
    "Read the most recent group messages, oldest first: message id, time, who (User / a member / System), type (says "
    "/ report / status), whom it was assigned to, and the text (long messages are cut, and say so). limit: how many "
    "(default 30, max 200). before: a message id from an earlier result, to page further back.";
constexpr std::string_view kCreateDesc =
    "Create a new member of your group (the same as the user adding one in the App) and return its id. "
    "The new member is never a lead. "
    "Max 20 members per group. "
    "name (required): unique in the group, at most 24 characters, no @ or line breaks. "
    "role (required): what it is responsible for, what it delivers and how it checks its work, at most 4000 characters; it gets this with every task. "
    "engine: the account/platform it runs on, e.g. "
    "\"claude\", \"claude-2\", \"codex\" or \"provider-...\" (see accounts_list for the ids); default: the same as yours. "
    "An AI platform or Gemini/Grok/Copilot only works if the user has already agreed in the App to send content to that company. "
    "model: the model id to use; default: the platform's best model. "
    "effort: e.g. "
    "low / medium / high / max; default = the highest. "
    "permMode: one of default (asks the user for approval), acceptEdits, plan, bypassPermissions (runs everything without asking); default: the same as yours. "
    "dir: an existing folder inside the group folder, absolute or relative to it; default: the group folder; it can't be changed later. "
    "color: blue, orange, green, purple, red, cyan, gray, yellow or #rrggbb; default: a color no other member uses. "
    "A new member is idle: give it work with member_assign.";
constexpr std::string_view kUpdateDesc =
    "Change a member's settings (the same as the member settings in the App). "
    "member (required): its id or name. "
    "Only what you give is changed: name, role, engine (switching platform fails while it is working; an AI platform or Gemini/Grok/Copilot needs the user's consent in the App first), model, effort (\"default\" resets either), permMode (default / acceptEdits / plan / bypassPermissions), color. "
    "Model, effort and permission apply from its next turn. "
    "Who the lead is and a member's folder can't be changed here.";
constexpr std::string_view kAssignDesc =
    "Assign work right now, mid-turn: posts the text to the group as you (the lead), mentioning the given members, and hands it to each of them, exactly like @-mentioning them in your final reply, without waiting for your turn to end. "
    "to (required): one or more member names or ids (not yourself). "
    "text (required): what to do, what to deliver and how to verify it. "
    "Each member's report comes back to you when it finishes. "
    "A busy member gets it queued. "
    "Every member assigned counts toward the group's automatic hand-off limit for this round; when it is reached, nothing more is assigned until the user sends a new message. "
    "When members are isolated and you assign several at once, each receives only the lines that mention it (lines before the first @name go to everyone); otherwise each gets the full text. "
    "Don't @ the same members again in your final reply for the same work, or they will do it twice. "
    "Returns who started and who is queued.";
constexpr std::string_view kPostDesc =
    "Post a message to the group as you (the lead) without assigning work — e.g. a progress note or a summary for the "
    "user. @names in the text don't hand out anything (use member_assign for that). text (required).";
constexpr std::string_view kPeekDesc =
    "Look into a member's own conversation: whether it is working right now, and its recent entries, oldest first — "
    "tasks it received, its replies, and the steps (tools) it ran, each as a name with a one-line summary. member "
    "(required): id or name. limit: how many recent entries (default 20, max 100).";
constexpr std::string_view kStopDesc =
    "Stop the turn a member is running right now (the same as the stop button in its chat). Tasks already queued for "
    "it still run afterwards. member (required): id or name. You can't stop yourself.";
constexpr std::string_view kGroupUpdateDesc =
    "Change the group's settings. Give at least one: title (at most 60 characters), notice (the group notice every "
    "member receives with each task; an empty string clears it; at most 4000 characters), maxBusy (how many members "
    "may work at once, 1-20), chainLimit (how many automatic hand-offs one user message may lead to, 1-200). Numbers "
    "outside the range are clamped to it.";

// ---- a bounded JSON reader that keeps number literals as written ----

struct jv {
  enum Type { Null, Bool, Num, Str, Arr, Obj } type = Null;
  bool b = false;
  std::string s;  // a string's value, a number's literal
  std::vector<jv> arr;
  // An object's members in order, as two lists: a pair would need jv complete here.
  std::vector<std::string> keys;
  std::vector<jv> vals;
};

std::string_view typeName(const jv& v) {
  switch (v.type) {
    case jv::Null: return "null";
    case jv::Bool: return "bool";
    case jv::Num: return "number";
    case jv::Str: return "string";
    case jv::Arr: return "array";
    case jv::Obj: return "object";
  }
  return "value";
}

class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}

  // The first value; what follows it is not looked at.
  base::Result<jv> first() {
    jv v;
    if (auto e = value(v, 0)) return base::Fail(*e);
    return v;
  }

 private:
  std::string_view in_;
  size_t at_ = 0;

  void space() {
    while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r')) at_++;
  }
  std::optional<base::Error> bad(std::string_view looking) const {
    if (at_ >= in_.size()) return base::Error("unexpected end of JSON input");
    return base::Error(fmt::format("invalid character {} {}", base::quote(in_.substr(at_, 1)), looking));
  }
  bool word(std::string_view w) {
    if (in_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  std::optional<base::Error> value(jv& v, int depth) {
    if (depth > kMaxDepth) return base::Error(fmt::format("the arguments nest deeper than {} levels", kMaxDepth));
    space();
    if (at_ >= in_.size()) return base::Error("unexpected end of JSON input");
    char c = in_[at_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = jv::Str;
      return string(v.s);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (word("true")) {
      v.type = jv::Bool;
      v.b = true;
      return std::nullopt;
    }
    if (word("false")) {
      v.type = jv::Bool;
      return std::nullopt;
    }
    if (word("null")) return std::nullopt;
    return bad("looking for beginning of value");
  }

  std::optional<base::Error> object(jv& v, int depth) {
    v.type = jv::Obj;
    at_++;
    space();
    if (at_ < in_.size() && in_[at_] == '}') {
      at_++;
      return std::nullopt;
    }
    for (;;) {
      space();
      if (at_ >= in_.size() || in_[at_] != '"') return bad("looking for beginning of object key string");
      std::string key;
      if (auto e = string(key)) return e;
      space();
      if (at_ >= in_.size() || in_[at_] != ':') return bad("after object key");
      at_++;
      jv member;
      if (auto e = value(member, depth + 1)) return e;
      v.keys.push_back(std::move(key));
      v.vals.push_back(std::move(member));
      space();
      if (at_ < in_.size() && in_[at_] == ',') {
        at_++;
        continue;
      }
      if (at_ < in_.size() && in_[at_] == '}') {
        at_++;
        return std::nullopt;
      }
      return bad("after object key:value pair");
    }
  }

  std::optional<base::Error> array(jv& v, int depth) {
    v.type = jv::Arr;
    at_++;
    space();
    if (at_ < in_.size() && in_[at_] == ']') {
      at_++;
      return std::nullopt;
    }
    for (;;) {
      jv item;
      if (auto e = value(item, depth + 1)) return e;
      v.arr.push_back(std::move(item));
      space();
      if (at_ < in_.size() && in_[at_] == ',') {
        at_++;
        continue;
      }
      if (at_ < in_.size() && in_[at_] == ']') {
        at_++;
        return std::nullopt;
      }
      return bad("after array element");
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u"; -1 when they are not there.
  long hex4() {
    if (at_ + 4 > in_.size()) return -1;
    long r = 0;
    for (int i = 0; i < 4; i++) {
      int h = hex(in_[at_ + i]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    at_ += 4;
    return r;
  }

  std::optional<base::Error> string(std::string& out) {
    at_++;  // the opening quote
    std::string raw;
    while (at_ < in_.size()) {
      char c = in_[at_];
      if (c == '"') {
        at_++;
        out = base::to_valid_utf8(raw);
        return std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) return bad("in string literal");
      if (c != '\\') {
        raw.push_back(c);
        at_++;
        continue;
      }
      at_++;
      if (at_ >= in_.size()) break;
      char e = in_[at_++];
      switch (e) {
        case '"': raw.push_back('"'); break;
        case '\\': raw.push_back('\\'); break;
        case '/': raw.push_back('/'); break;
        case 'b': raw.push_back('\b'); break;
        case 'f': raw.push_back('\f'); break;
        case 'n': raw.push_back('\n'); break;
        case 'r': raw.push_back('\r'); break;
        case 't': raw.push_back('\t'); break;
        case 'u': {
          long r = hex4();
          if (r < 0) return bad("in \\u hexadecimal character escape");
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate takes the low one that follows; alone it is a replacement.
            size_t save = at_;
            long lo = -1;
            if (in_.substr(at_, 2) == "\\u") {
              at_ += 2;
              lo = hex4();
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              at_ = save;
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          base::append_utf8(raw, static_cast<char32_t>(r));
          break;
        }
        default: at_--; return bad("in string escape code");
      }
    }
    return base::Error("unexpected end of JSON input");
  }

  std::optional<base::Error> number(jv& v) {
    size_t start = at_;
    auto digits = [&] {
      size_t n = 0;
      while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') at_++, n++;
      return n;
    };
    if (in_[at_] == '-') at_++;
    if (at_ < in_.size() && in_[at_] == '0') {
      at_++;
    } else if (digits() == 0) {
      return bad("in numeric literal");
    }
    if (at_ < in_.size() && in_[at_] == '.') {
      at_++;
      if (digits() == 0) return bad("after decimal point in numeric literal");
    }
    if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
      at_++;
      if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) at_++;
      if (digits() == 0) return bad("in exponent of numeric literal");
    }
    v.type = jv::Num;
    v.s = std::string(in_.substr(start, at_ - start));
    return std::nullopt;
  }
};

// A whole-number literal that fits 64 bits.
std::optional<int64_t> wholeNumber(const std::string& lit) {
  if (lit.find_first_of(".eE") != std::string::npos) return std::nullopt;
  size_t i = lit[0] == '-' ? 1 : 0;
  const bool neg = i == 1;
  uint64_t v = 0;
  const uint64_t cap = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < lit.size(); i++) {
    uint64_t d = static_cast<uint64_t>(lit[i] - '0');
    if (v > (cap - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

struct param {
  std::string name;
  lgKind kind = lgKind::None;
};

std::vector<param> schemaParams(std::string_view schema) {
  std::vector<param> out;
  auto v = reader(schema).first();
  if (!v || v->type != jv::Obj) return out;
  for (size_t i = 0; i < v->keys.size(); i++) {
    const jv& props = v->vals[i];
    if (v->keys[i] != "properties" || props.type != jv::Obj) continue;
    for (size_t j = 0; j < props.keys.size(); j++) {
      param pr{props.keys[j], lgKind::None};
      const jv& p = props.vals[j];
      for (size_t k = 0; k < p.keys.size(); k++) {
        const jv& pv = p.vals[k];
        if (p.keys[k] != "type" || pv.type != jv::Str) continue;
        if (pv.s == "string") pr.kind = lgKind::String;
        else if (pv.s == "integer") pr.kind = lgKind::Int;
        else if (pv.s == "array") pr.kind = lgKind::List;
        else if (pv.s == "boolean") pr.kind = lgKind::Bool;
      }
      out.push_back(std::move(pr));
    }
  }
  return out;
}

std::optional<std::string>* textField(lgArgs& a, std::string_view name) {
  static const std::pair<std::string_view, std::optional<std::string> lgArgs::*> kFields[] = {
      {"before", &lgArgs::before}, {"name", &lgArgs::name},     {"role", &lgArgs::role},
      {"engine", &lgArgs::engine}, {"model", &lgArgs::model},   {"effort", &lgArgs::effort},
      {"permMode", &lgArgs::permMode}, {"dir", &lgArgs::dir},   {"color", &lgArgs::color},
      {"member", &lgArgs::member}, {"text", &lgArgs::text},     {"title", &lgArgs::title},
      {"notice", &lgArgs::notice}};
  for (const auto& [n, f] : kFields)
    if (n == name) return &(a.*f);
  return nullptr;
}

std::optional<int64_t>* numberField(lgArgs& a, std::string_view name) {
  if (name == "limit") return &a.limit;
  if (name == "maxBusy") return &a.maxBusy;
  if (name == "chainLimit") return &a.chainLimit;
  return nullptr;
}

}  // namespace

const std::vector<lgToolText>& lgToolTexts() {
  static const std::vector<lgToolText> kTexts = {
      {"group_info", kInfoDesc, kInfoSchema},         {"group_history", kHistoryDesc, kHistorySchema},
      {"member_create", kCreateDesc, kCreateSchema},  {"member_update", kUpdateDesc, kUpdateSchema},
      {"member_assign", kAssignDesc, kAssignSchema},  {"group_post", kPostDesc, kPostSchema},
      {"member_peek", kPeekDesc, kPeekSchema},        {"member_stop", kStopDesc, kStopSchema},
      {"group_update", kGroupUpdateDesc, kGroupUpdateSchema}};
  return kTexts;
}

const lgToolText* lgToolTextOf(std::string_view name) {
  for (const auto& t : lgToolTexts())
    if (t.name == name) return &t;
  return nullptr;
}

std::string lgKindName(lgKind k) {
  switch (k) {
    case lgKind::Bool: return "true or false";
    case lgKind::Int: return "a whole number";
    case lgKind::List: return "a list";
    case lgKind::String: return "a string";
    case lgKind::None: break;
  }
  return "something else";
}

std::vector<std::string> lgParamNames(std::string_view schema) {
  std::vector<std::string> out;
  for (auto& p : schemaParams(schema)) out.push_back(std::move(p.name));
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<lgArgs> lgDecode(std::string_view tool, std::string_view schema, std::string_view args) {
  auto mismatch = [&](std::string_view why) {
    return base::Error(fmt::format("{}: the arguments must be a JSON object matching the tool's schema ({})", tool, why));
  };
  std::string_view in = base::trim_space(args);
  lgArgs out;
  if (in.empty() || in == "null") return out;
  if (in.size() > kMaxArgBytes) return base::Fail(mismatch(fmt::format("the arguments are over {} bytes", kMaxArgBytes)));
  auto v = reader(in).first();
  if (!v) return base::Fail(mismatch(v.error().message()));
  if (v->type == jv::Null) return out;
  if (v->type != jv::Obj) return base::Fail(mismatch(fmt::format("a JSON {} can't be read as the object of parameters", typeName(*v))));
  const std::vector<param> params = schemaParams(schema);
  // The first fault found wins, as the keys come; later keys are still read.
  std::optional<base::Error> first;
  auto keep = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  for (size_t i = 0; i < v->keys.size(); i++) {
    const std::string& key = v->keys[i];
    const jv& val = v->vals[i];
    const param* p = nullptr;
    for (const auto& c : params)
      if (c.name == key) p = &c;
    if (!p)
      for (const auto& c : params)
        if (base::iequals_ascii(c.name, key)) {
          p = &c;
          break;
        }
    if (!p) {
      if (tool == "member_update" && key == "lead")
        keep(base::Error("member_update: who the lead is can't be changed with this tool — only the user can, in the App"));
      else if (tool == "member_update" && key == "dir")
        keep(base::Error("member_update: a member's folder can't be changed after it is created"));
      else if (params.empty())
        keep(base::Error(fmt::format("{}: unknown parameter {} — this tool takes no parameters", tool, base::quote(key))));
      else
        keep(base::Error(fmt::format("{}: unknown parameter {} — the parameters are: {}", tool, base::quote(key),
                                     base::join(lgParamNames(schema), ", "))));
      continue;
    }
    auto wrongKind = [&](std::string given) {
      keep(base::Error(fmt::format("{}: parameter {} must be {}, not {}", tool, base::quote(p->name), lgKindName(p->kind),
                                   given)));
    };
    if (p->kind == lgKind::List) {
      if (p->name != "to") continue;
      if (val.type == jv::Null) {
        out.to.reset();
      } else if (val.type == jv::Str) {
        out.to = std::vector<std::string>{val.s};
      } else if (val.type == jv::Arr &&
                 std::all_of(val.arr.begin(), val.arr.end(), [](const jv& e) { return e.type == jv::Str; })) {
        std::vector<std::string> names;
        for (const auto& e : val.arr) names.push_back(e.s);
        out.to = std::move(names);
      } else {
        keep(mismatch("\"to\" must be a list of member names or ids"));
      }
      continue;
    }
    if (val.type == jv::Null) {
      if (auto* f = textField(out, p->name)) f->reset();
      if (auto* f = numberField(out, p->name)) f->reset();
      continue;
    }
    if (p->kind == lgKind::String) {
      if (val.type != jv::Str) {
        wrongKind(std::string(typeName(val)));
        continue;
      }
      if (auto* f = textField(out, p->name)) *f = val.s;
      continue;
    }
    if (p->kind == lgKind::Int) {
      if (val.type != jv::Num) {
        wrongKind(std::string(typeName(val)));
        continue;
      }
      auto n = wholeNumber(val.s);
      if (!n) {
        wrongKind("number " + val.s);
        continue;
      }
      if (auto* f = numberField(out, p->name)) *f = *n;
      continue;
    }
  }
  if (first) return base::Fail(*first);
  return out;
}

base::Result<std::optional<std::string>> lgToken(std::string_view label, const std::optional<std::string>& v,
                                                 bool resetAllowed) {
  if (!v) return std::optional<std::string>();
  std::string t = lgTrim(*v);
  if (t.empty()) return std::optional<std::string>();
  if (base::iequals_ascii(t, "default")) return resetAllowed ? std::optional<std::string>("") : std::nullopt;
  if (base::rune_count(t) <= 100 && t.find_first_of(" \t\r\n") == std::string::npos) return std::optional<std::string>(t);
  return base::Failf("{} {} isn't valid — give a single model / level id like the ones the App shows", label,
                     base::quote(t));
}

base::Result<std::optional<std::string>> lgPerm(const std::optional<std::string>& v) {
  if (!v) return std::optional<std::string>();
  std::string t = lgTrim(*v);
  if (t.empty()) return std::optional<std::string>();
  if (t == "plan" || t == "acceptEdits" || t == "bypassPermissions") return std::optional<std::string>(t);
  if (t == "default") return std::optional<std::string>("");
  return base::Failf(
      "permMode {} isn't valid — use default (asks for approval), acceptEdits (file edits without asking), plan, or "
      "bypassPermissions (runs everything without asking)",
      base::quote(t));
}

std::string lgClip(std::string_view text, size_t n) {
  const size_t total = base::rune_count(text);
  if (total <= n) return std::string(text);
  return fmt::format("{}… [cut: {} more characters]", base::truncate_runes(text, n), total - n);
}

std::string lgClock(int64_t ms) {
  if (ms <= 0) return "--:--";
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t {};
  if (!localtime_r(&secs, &t)) return "--:--";
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

std::string lgDur(std::chrono::nanoseconds d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02d}s", s / 60, s % 60);
  return fmt::format("{}h{:02d}m", s / 3600, (s % 3600) / 60);
}

std::string lgIndent(std::string_view text, std::string_view indent) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
  return out;
}

std::string lgTrim(std::string_view s) { return std::string(base::trim_space(s)); }

}  // namespace zvt::window
