// The folder for the server's private temporary files handed to engine processes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::executor {

// Removes leftover "zvt-*" files in the folder and uses it from now on.
void SetPinDir(const std::string& dir);
// The folder, created 0700; empty when unset or it cannot be created.
std::string PinDir();

// Writes data to a new 0600 file named prefix + random + suffix in PinDir() (else the
// system's temporary folder) and returns its path.
base::Result<std::string> WritePrivateTemp(std::string_view prefix, std::string_view suffix,
                                           std::string_view data);

}  // namespace zvt::executor
