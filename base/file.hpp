// Files: atomic replacement and whole-file reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::base {

// Writes data to a unique temporary file in path's folder, syncs it, renames it over path
// and syncs the folder. The file gets `mode`. On any failure the temporary file is removed
// and path is left as it was.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file; a missing file is an error carrying ErrNotExist.
Result<std::string> read_file(const std::string& path);

// mkdir -p with `mode` for the folders it creates.
Status make_dirs(const std::string& path, mode_t mode = 0700);

std::string dir_name(std::string_view path);
std::string base_name(std::string_view path);
std::string path_join(std::string_view a, std::string_view b);
// The user's home folder ($HOME, else the password database); empty when unknown.
std::string home_dir();

}  // namespace zvt::base
