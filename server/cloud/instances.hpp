// The product calls of the cloud client: what the products and power operations map to.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace zvt::cloud {

struct ProductAPI {
  std::string_view service;
  std::string_view version;
};

// product → service and API version
extern const std::map<std::string, ProductAPI, std::less<>> productAPIs;
// power operation → API action
extern const std::map<std::string, std::string, std::less<>> powerActions;
// What a scan covers, in order.
inline constexpr std::array<std::string_view, 2> scanProducts = {"lighthouse", "cvm"};

inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 50;
inline constexpr int kScanSlots = 16;

}  // namespace zvt::cloud
