// The JSON writer for the wire and the state files. It writes fields in the order the
// caller gives, escapes "<", ">", "&", U+2028 and U+2029 as \u003c ..., replaces invalid
// UTF-8 with U+FFFD and prints floats in their shortest round-trip form. Callers that
// write maps sort their keys first (byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvt::base {

// Appends s as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);
// Appends a float the way the wire expects (1e21 and up, and below 1e-6, in exponent
// form). NaN and infinities have no JSON form: they are written as 0 and false is returned.
bool append_json_float(std::string& out, double v);
// A JSON number read where a whole number belongs: truncated towards zero and held to the
// int64 range (NaN reads as 0), so a fraction or a huge value from outside stays defined.
int64_t whole_number(double v);
// a + b held to the int64 range, for sums of such numbers (token counts, durations).
int64_t saturating_add(int64_t a, int64_t b);

class JsonWriter {
 public:
  // With an indent (for state files), each member goes on its own line.
  explicit JsonWriter(std::string& out, std::string_view indent = {}) : out_(out), indent_(indent) {}
  // Whether it writes without spaces or line breaks, as the wire does.
  bool compact() const { return indent_.empty(); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void int64(int64_t v);
  void uint64(uint64_t v);
  // False when v was NaN or infinite (written as 0).
  bool number(double v);
  // Inserts text that already is one JSON value.
  void raw(std::string_view json);

  // Convenience: key then value.
  void field(std::string_view k, std::string_view v) { key(k), string(v); }
  void field(std::string_view k, const char* v) { key(k), string(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }
  void field(std::string_view k, int v) { key(k), int64(v); }
  void field(std::string_view k, int64_t v) { key(k), int64(v); }
  void field(std::string_view k, uint64_t v) { key(k), uint64(v); }
  void field(std::string_view k, double v) { key(k), number(v); }

 private:
  void before_value();
  void newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  std::string& out_;
  std::string indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace zvt::base
