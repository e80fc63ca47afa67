// The importer's accumulator, shared by the link and JSON readers.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "server/egress/nodeimport/importer.hpp"

namespace zvt::egress::nodeimport {

class importer {
 public:
  ImportResult out;

  void text(std::string_view s, int depth = 0);
  void link(std::string_view piece);
  void vless(std::string_view rest);
  void vmess(std::string_view rest);
  void trojan(std::string_view rest);
  void ss(std::string_view rest);
  void socks(std::string_view rest);
  void web(std::string_view scheme, std::string_view piece);
  // False when the text is not a JSON object or array.
  bool json(std::string_view s);
  void finish(std::string_view name, std::string_view kind, std::string_view what, bool insecure,
              const Node& node);
  void add(ImportItem item);
  void skip(std::string_view name, std::string_view kind, std::string_view what);
};

// The first value of the first key whose first value is not empty.
std::string firstOf(const Query& q, std::initializer_list<std::string_view> keys);
void setKey(Query& q, std::string_view key, std::string value);
int portInt(int64_t v);
// A JSON value as text: strings trimmed, booleans "1"/"0", numbers in decimal, else empty.
std::string str(const boost::json::value* v);
std::string trimBrackets(std::string_view s);

}  // namespace zvt::egress::nodeimport
