// The request rows of the file browser and archives: folder listing and changes under the
// browse root, file listings, compress and extract.
#pragma once

#include <memory>

#include "server/window/files/files.hpp"

namespace zvt::session {

// Registers the rows listDir, makeDir, deletePath, movePath, renamePath, listFiles,
// compressPath and extractPath over `files`, which must outlive every session.
void registerFileRows(std::shared_ptr<const window::Files> files);

}  // namespace zvt::session
