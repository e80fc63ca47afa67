// The file operations on a remote, whatever carries them (SFTP here; FTP beside it), and the
// path, name and failure rules every file request shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/records.hpp"
#include "server/remotes/failure.hpp"

namespace zvt::remotes {

using protocol::RemoteEntry;

class Reader {
 public:
  virtual ~Reader() = default;
  // 0 at the end of the file.
  virtual Res<size_t> Read(char* buf, size_t n) = 0;
  virtual Res<> Close() = 0;
  // From any task, for a cancelled transfer: a Read waiting on the server, and every later
  // one, fails soon; a server that does not answer loses its connection.
  virtual void Interrupt() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Res<size_t> Write(const char* buf, size_t n) = 0;
  // Finishes the file; its result is the transfer's.
  virtual Res<> Close() = 0;
  // As Reader's, for a Write.
  virtual void Interrupt() = 0;
};

struct Opened {
  std::unique_ptr<Reader> reader;
  int64_t size = -1;  // -1 when the remote cannot tell
};

// Paths are absolute, slash-separated and cleaned by cleanRemote.
class FS {
 public:
  virtual ~FS() = default;
  virtual Res<> Close() = 0;
  // Creates the file or truncates it.
  virtual Res<std::unique_ptr<Writer>> Create(const std::string& path) = 0;
  // Where browsing starts; "/" when the server does not tell.
  virtual std::string Home() = 0;
  // The folder's entries, sorted.
  virtual Res<std::vector<RemoteEntry>> List(const std::string& dir) = 0;
  virtual Res<> Mkdir(const std::string& path) = 0;
  virtual Res<Opened> Open(const std::string& path) = 0;
  // A file (a link itself, not its target), or a folder with everything in it.
  virtual Res<> Remove(const std::string& path, bool dir) = 0;
  // Refused when something already has the new name.
  virtual Res<> Rename(const std::string& from, const std::string& to) = 0;
};

// What a server may send for one listing, whatever the protocol: the entries, their bytes, and
// the bytes of one FTP listing line.
inline constexpr size_t kListEntriesMax = 100'000;
inline constexpr size_t kListingMax = 64 * 1024 * 1024;
inline constexpr size_t kListLineMax = 8 * 1024;
// A folder removed with everything in it: how deep the walk goes, and how many entries (and
// bytes of their names) it takes in all.
inline constexpr size_t kWalkDepthMax = 128;
inline constexpr size_t kWalkEntriesMax = 200'000;
inline constexpr char kListTooMany[] = "这个文件夹里的东西太多了,列不出来";
inline constexpr char kWalkTooDeep[] = "文件夹套得太深了(超过 %d 层),没有删完";
inline constexpr char kWalkTooMany[] = "文件夹里的东西太多了(超过 %d 个),没有删完";

// The running count of one listing; the Err kListTooMany past either cap.
struct ListBudget {
  size_t entries = 0, bytes = 0;
  Res<> take(size_t nameBytes);
};
// The running count of one recursive removal: its depth is checked by the walk, its entries
// and name bytes here (kWalkTooMany past either).
struct WalkBudget {
  size_t entries = 0, bytes = 0;
  Res<> take(size_t nameBytes);
  static Res<> depth(size_t level);
};

// Trimmed, absolute and lexically clean; "" for a path of white space only.
std::string cleanRemote(std::string_view path);
// The last element of a cleaned path ("/" for the root).
std::string baseName(std::string_view cleaned);
// A single name that may be created or renamed to.
bool validName(std::string_view name);
// Folders first, then by lower-cased name, then by bytes; stable.
void sortEntries(std::vector<RemoteEntry>& entries);
// "drwxr-xr-x" and the like, from a st_mode.
std::string modeText(uint32_t mode);

}  // namespace zvt::remotes
