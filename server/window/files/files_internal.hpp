// Internal helpers shared by the file operations and the archive code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/i18n/args.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::window::files_internal {

base::Result<std::string> realPath(const std::string& p);

struct DirItem {
  std::string name;
  mode_t mode = 0;  // of the entry itself (links not followed)
  int64_t size = 0;
  int64_t mtime = 0;
  bool statOk = false;
};
// The entries of a folder given by its resolved path, opened without following links.
base::Result<std::vector<DirItem>> readDir(const std::string& folder);

// The name exists in the folder (a failure to look counts as existing).
bool existsNoFollow(int dirfd, const std::string& name);
base::Status renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

protocol::Outbound errorK(const std::string& reqId, std::string_view key, i18n::Args args = {});
protocol::Outbound errorText(const std::string& reqId, const std::string& text);

}  // namespace zvt::window::files_internal
