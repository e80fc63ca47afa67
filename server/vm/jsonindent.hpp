// Two-space indented JSON, members in their insertion order, no trailing newline.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace zvt::vm {

std::string indentJSON(const boost::json::value& v);

}  // namespace zvt::vm
