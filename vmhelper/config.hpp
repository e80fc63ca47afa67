// run.json: what the server asks of one helper run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::vmhelper {

struct Forward {
  int64_t host_port = 0;
  int64_t guest_port = 0;
};

struct Config {
  int64_t cpus = 0;
  int64_t memory_mb = 0;
  std::string disk;
  std::optional<std::string> seed;
  std::string efi_vars;
  std::string machine_id;
  std::string mac;
  std::optional<std::string> share;
  std::optional<std::string> share_tag;
  std::vector<Forward> forwards;
  std::optional<int64_t> time_port;
  std::optional<int64_t> awake_port;
  std::optional<int64_t> egress_port;
  std::optional<std::string> egress_port_file;
  std::optional<std::string> egress_key_file;
  std::optional<std::string> data;
  std::optional<std::string> data_tag;
  std::optional<bool> data_read_only;
  std::string console;
  std::string status;
  std::optional<std::string> lock;
};

// Decodes run.json. Required keys must be present with their JSON type (null counts as
// missing), optional ones absent, null or of their type; unknown keys are ignored.
base::Result<Config> parse_config(std::string_view json);

// Values the decoder lets through but no machine can use (a port out of its range); the
// message for the first one found, none when all are usable.
std::optional<std::string> out_of_range(const Config& cfg);

}  // namespace zvt::vmhelper
