// The request rows of the file browser and archives: folder listing and changes under the
// browse root, file listings, reading, writing and chunked transfer, copies, the
// clipboard, compress and extract.
#pragma once

#include <memory>

#include "server/window/files/files.hpp"

namespace zvt::session {

// Registers the rows listDir, makeDir, deletePath, movePath, renamePath, listFiles,
// readFile, writeFile, fileRead, filePut, copyPath, copyToComputer, compressPath and
// extractPath over `files`, which must outlive every session.
void registerFileRows(std::shared_ptr<const window::Files> files);

}  // namespace zvt::session
