// Packing files and folders under the browse root into a zip archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "server/window/files/files.hpp"
#include "server/window/files/files_internal.hpp"

namespace zvt::window {

using namespace files_internal;

namespace {

// A file entry's content, opened only when the archive is written (so that a large tree
// does not hold a descriptor per file) and then without following any link.
struct LazyFile {
  std::string path;
  // Size and time as seen when the entry was added; ZIP_SOURCE_STAT answers from them without
  // opening the file.
  uint64_t size = 0;
  time_t mtime = 0;
  base::Fd fd;
  zip_error_t err{};
  // Shared with the ZipWriter, since libzip may delete this object before the writer asks for the
  // message.
  std::shared_ptr<std::string> firstError;

  void failWith(int code, const std::string& why) {
    zip_error_set(&err, code, 0);
    if (firstError->empty()) *firstError = why;
  }
};

// Serves libzip's requests for one entry. A failure returns -1 after setting err, which libzip
// then fetches through ZIP_SOURCE_ERROR.
zip_int64_t lazyFileCb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<LazyFile*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // O_NONBLOCK keeps a pipe that took the file's place from blocking the open until a writer
      // appears; the fstat below then refuses it.
      auto fd = base::open_nofollow(f->path, O_RDONLY | O_NONBLOCK);
      if (!fd) {
        f->failWith(ZIP_ER_OPEN, fd.error().message());
        return -1;
      }
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        f->failWith(ZIP_ER_OPEN, fmt::format("{}: not a regular file", f->path));
        return -1;
      }
      f->fd = std::move(*fd);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do {
        n = ::read(f->fd.get(), data, len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        f->failWith(ZIP_ER_READ, base::sys_error(fmt::format("read {}", f->path), errno).message());
        return -1;
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      f->fd = base::Fd();
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&f->err, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = f->size;
      st->mtime = f->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->err, data, len);
    case ZIP_SOURCE_FREE:
      // libzip owns the LazyFile once zip_source_function has succeeded, and this is its last
      // request for it.
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list ends at -1. Seeking is not offered, so the content is read front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&f->err, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipWriter {
  zip_t* za = nullptr;
  std::shared_ptr<std::string> firstError = std::make_shared<std::string>();

  // Prefers the message a callback stored, which gives the system's reason, over libzip's general
  // text for the same failure.
  base::Error zipError(std::string_view what) const {
    if (!firstError->empty()) return base::Error(*firstError);
    return base::Error(fmt::format("{}: {}", what, zip_strerror(za)));
  }

  // Registers the entry without reading its content; zip_close does that later through lazyFileCb.
  base::Status addFile(const std::string& abs, const std::string& name, const struct stat& st) {
    auto* lf = new LazyFile;
    lf->path = abs;
    lf->size = static_cast<uint64_t>(st.st_size);
    lf->mtime = st.st_mtim.tv_sec;
    lf->firstError = firstError;
    zip_source_t* src = zip_source_function(za, lazyFileCb, lf);
    if (src == nullptr) {
      // No source was made, so ZIP_SOURCE_FREE will never come and the object is deleted here.
      delete lf;
      return base::Fail(zipError("zip source"));
    }
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A failed add leaves the source with the caller. Freeing it triggers ZIP_SOURCE_FREE, which
      // deletes lf, so a delete here would be a second one.
      zip_source_free(src);
      return base::Fail(zipError(fmt::format("add {}", name)));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // The Unix mode goes into the upper 16 bits of the attributes: 0100750 is 0x81E8 and is stored
    // as 0x81E80000. entryMode in extract.cpp shifts it back down.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, i, st.st_mtim.tv_sec, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16) != 0) {
      return base::Fail(zipError(fmt::format("add {}", name)));
    }
    return base::Ok();
  }

  // Walks depth first, with prefix as the folder's name inside the archive: for prefix "proj", the
  // subfolder sub becomes "proj/sub/" and its file "proj/sub/y.txt". The starting folder gets no
  // entry of its own, so an empty one adds nothing.
  base::Status addTree(const std::string& folder, const std::string& prefix) {
    auto items = ZVT_TRY(readDir(folder));
    std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
    for (const auto& it : items) {
      const std::string abs = base::path_join(folder, it.name);
      const std::string name = prefix + "/" + it.name;
      // An unreadable entry fails the whole archive instead of being silently missing from it.
      if (!it.statOk) return base::Failf("lstat {}: cannot read the entry", abs);
      if (S_ISDIR(it.mode)) {
        if (zip_dir_add(za, (name + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) return base::Fail(zipError("add " + name));
        ZVT_TRYV(addTree(abs, name));
      } else if (S_ISREG(it.mode)) {
        // Carries over just the three fields addFile uses, which saves another lstat.
        struct stat st {};
        st.st_size = it.size;
        st.st_mtim.tv_sec = it.mtime;
        st.st_mode = it.mode;
        ZVT_TRYV(addFile(abs, name, st));
      }
      // Links, devices, pipes and sockets are left out.
    }
    return base::Ok();
  }
};

// The bytes of a zip archive without entries (libzip writes no file at all for one).
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

}  // namespace

base::Status Files::writeZip(const std::string& archive, const std::vector<std::string>& paths) const {
  const std::string name = base::base_name(archive);
  base::Fd dir = ZVT_TRY(base::open_dir_nofollow(base::dir_name(archive)));
  // The folder is reached through its descriptor, so it cannot be swapped underneath.
  const std::string zpath = fmt::format("/proc/self/fd/{}/{}", dir.get(), name);
  int zerr = 0;
  ZipWriter w;
  // ZIP_EXCL refuses a name that already exists, so no file is overwritten. With no handle to ask
  // on failure, the reason comes back in zerr.
  w.za = zip_open(zpath.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (w.za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    base::Error err(fmt::format("create {}: {}", archive, zip_error_strerror(&e)));
    zip_error_fini(&e);
    return base::Fail(err);
  }
  // Discarding drops the pending entries without writing an archive. It must run on every early
  // exit until zip_close succeeds, or the handle leaks.
  auto abort = [&](base::Error e) {
    zip_discard(w.za);
    return base::Fail(std::move(e));
  };
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return abort(base::sys_error(fmt::format("stat {}", p), errno));
    base::Status s;
    if (S_ISDIR(st.st_mode)) {
      s = w.addTree(p, base::base_name(p));
    } else if (S_ISREG(st.st_mode)) {
      // Entries get the last path component alone, so two chosen files of the same name collide
      // and zip_file_add fails.
      s = w.addFile(p, base::base_name(p), st);
    } else {
      s = base::Failf("{}: not a regular file", p);
    }
    if (!s) return abort(s.error());
  }
  if (zip_get_num_entries(w.za, 0) == 0) {
    zip_discard(w.za);
    // O_EXCL keeps the rule ZIP_EXCL set above: an existing file is not replaced.
    auto fd = base::open_at_nofollow(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return base::Fail(fd.error());
    if (::write(fd->get(), kEmptyZip, sizeof kEmptyZip) != static_cast<ssize_t>(sizeof kEmptyZip)) {
      // The error is built before unlinkat, which could change errno.
      auto e = base::sys_error(fmt::format("write {}", archive), errno);
      ::unlinkat(dir.get(), name.c_str(), 0);
      return base::Fail(e);
    }
    return base::Ok();
  }
  // The files are opened and compressed here, so their read errors surface here too. A failed
  // close leaves the handle alive: the message is taken from it first, then it is discarded.
  if (zip_close(w.za) != 0) {
    base::Error e = w.zipError(fmt::format("write {}", archive));
    zip_discard(w.za);
    return base::Fail(e);
  }
  return base::Ok();
}

void Files::CompressPaths(const Reply& reply, const std::string& reqId, const std::vector<std::string>& paths) const {
  // Every path is checked before anything is created, so one bad path refuses the whole request.
  if (paths.empty()) return reply(errorK(reqId, "没有可压缩的内容"));
  std::vector<std::string> resolved;
  for (const auto& p : paths) {
    auto r = resolveWithinRoot(p);
    if (!r) return reply(errorK(reqId, "这个位置在「浏览目录」允许的范围之外,无法读写。"));
    // The archive is placed beside the first item, and beside the root would be outside it.
    if (*r == root_) return reply(errorK(reqId, "不能压缩根目录"));
    resolved.push_back(std::move(*r));
  }
  const std::string folder = base::dir_name(resolved.front());
  const std::string name = resolved.size() == 1 ? base::base_name(resolved.front()) + ".zip" : "Archive.zip";
  // The name is found but not reserved; if another process takes it first, ZIP_EXCL makes writeZip
  // fail.
  const std::string archive = uniquePath(base::path_join(folder, name), limits_.uniqueTries);
  if (archive.empty()) {
    return reply(errorK(reqId, "压缩失败:%s", {fmt::format("no free name for {}", base::path_join(folder, name))}));
  }
  if (auto st = writeZip(archive, resolved); !st) return reply(errorK(reqId, "压缩失败:%s", {st.error().message()}));
  ListFiles(reply, reqId, folder);
}

}  // namespace zvt::window
