// Files under the browse root: the path guards that confine every client-given path to
// that one folder tree (and, for media reads and writes, to a few further folders), the
// folder operations of the file browser, and zip archives.
//
// Operations that change the file system never act through a path that was checked
// earlier: they open the checked folder one component at a time without following
// symbolic links, and then work relative to that descriptor. Delete, move and rename act
// on a symbolic link itself, never on what it points to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::window {

class Manager;

using PathGuard = std::function<base::Result<std::string>(const std::string&)>;

// What the media guards use of the neighbouring subsystems; unset hooks refuse.
struct FileHooks {
  PathGuard resolveInTransferDir;  // the transfer folder of remote file transfers
  PathGuard resolveInMemLib;       // the memory library
  std::function<std::vector<std::string>()> codexRoots;  // Codex home folders
  std::string home;  // the user's home folder; empty means base::home_dir()
};

// Limits of unpacking an archive; tests shrink them.
struct ArchiveLimits {
  uint64_t maxTotal = 2147483648ULL;  // sum of the declared sizes of the file entries
  uint64_t maxFile = 2147483648ULL;   // bytes written per file
  int uniqueTries = 999;              // numbered alternatives of a taken name
};

class Files {
 public:
  using Reply = std::function<void(const protocol::Outbound&)>;

  // `browseRoot` as the Manager holds it (cleaned, links resolved when possible).
  explicit Files(std::string browseRoot, FileHooks hooks = {}, ArchiveLimits limits = {});

  const std::string& root() const { return root_; }

  // --- path guards ---
  base::Result<std::string> resolveWithinRoot(const std::string& path) const;
  base::Result<std::string> resolveWriteWithinRoot(const std::string& path) const;
  // The entry itself: its folder resolved inside the root, its own name kept as it is,
  // so that a symbolic link names the link. The root itself when the path names it.
  base::Result<std::string> resolveEntryWithinRoot(const std::string& path) const;
  std::string resolveDirOrRoot(const std::string& path) const;
  base::Result<std::string> validateDir(const std::string& dir) const;
  base::Result<std::string> ResolveMediaRead(const std::string& path) const;
  base::Result<std::string> ResolveWrite(const std::string& path) const;
  std::vector<std::string> transcriptReadRoots() const;

  // --- folder operations; every answer goes through `reply` ---
  void ListDir(const Reply& reply, const std::string& reqId, const std::string& path) const;
  void MakeDir(const Reply& reply, const std::string& reqId, const std::string& path, const std::string& name) const;
  void DeletePath(const Reply& reply, const std::string& reqId, const std::string& path) const;
  void MovePath(const Reply& reply, const std::string& reqId, const std::string& path, const std::string& dir) const;
  void RenamePath(const Reply& reply, const std::string& reqId, const std::string& path,
                  const std::string& newName) const;
  // The file listing ("fileList") the archive operations answer with.
  void ListFiles(const Reply& reply, const std::string& reqId, const std::string& path) const;

  // --- reading, writing and chunked transfer of files (transfer.cpp) ---
  void ReadFile(const Reply& reply, const std::string& reqId, const std::string& path) const;
  void WriteFile(const Reply& reply, const std::string& reqId, const std::string& path, const std::string& text) const;
  void FileRead(const Reply& reply, const std::string& reqId, const std::string& path, int64_t offset,
                int64_t length) const;
  // `owner` is the uploading client's id: a chunk after offset 0 of another client's upload
  // of the same name is refused.
  void FilePut(const Reply& reply, const std::string& reqId, const std::string& dir, const std::string& name,
               int64_t offset, const std::string& data, bool eof, const std::string& owner = "") const;

  // --- copies (copy.cpp); answers only failures ---
  void CopyPath(const Reply& reply, const std::string& reqId, const std::string& path, const std::string& dir) const;

  // --- archives ---
  void CompressPaths(const Reply& reply, const std::string& reqId, const std::vector<std::string>& paths) const;
  void ExtractPath(const Reply& reply, const std::string& reqId, const std::string& path, const std::string& dir) const;
  // Writes a zip of `paths` (resolved, inside the root) to the new file `archive`.
  base::Status writeZip(const std::string& archive, const std::vector<std::string>& paths) const;

 private:
  std::string home() const;

  std::string root_;
  FileHooks hooks_;
  ArchiveLimits limits_;
};

// The Manager's file operations, over its browse root.
Files filesOf(const Manager& m, FileHooks hooks = {});

// The path, following symbolic links, is an existing folder.
bool isDir(const std::string& path);
// A path that does not exist yet: `path` itself, else stem-N plus extension for N = 1 to
// `tries`; empty when every alternative is taken.
std::string uniquePath(const std::string& path, int tries = 999);
// Library bundles of the photo, music, TV, video-editing and audio applications.
bool isMacOSPackage(std::string_view name);
// Desktop, Documents, Downloads, Pictures, Movies, Music or Library right in `home`.
bool isMacOSProtectedDir(const std::string& path, const std::string& home);
// The media type of a file by its extension (lower-cased), "application/octet-stream"
// when unknown.
std::string mimeByExt(std::string_view path);
// Puts `text` on the computer's clipboard; the failure is a plain text for the client.
base::Status CopyToComputer(const std::string& text);

// Names the file browser never lists.
bool neverListed(std::string_view name);

}  // namespace zvt::window
