#include "server/session/dispatch_files.hpp"

#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerFileRows(std::shared_ptr<const window::Files> files) {
  auto row = [files](Mode mode, auto op) {
    return Row{mode, [files, op](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 op(*files, reply, in);
               }};
  };
  registerRow("listDir", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.ListDir(r, in.reqId, in.path);
              }));
  registerRow("makeDir", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.MakeDir(r, in.reqId, in.path, in.payload);
              }));
  registerRow("deletePath", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.DeletePath(r, in.reqId, in.path);
              }));
  registerRow("movePath", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.MovePath(r, in.reqId, in.path, in.dir);
              }));
  registerRow("renamePath", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.RenamePath(r, in.reqId, in.path, in.payload);
              }));
  registerRow("listFiles", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.ListFiles(r, in.reqId, in.path);
              }));
  registerRow("readFile", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.ReadFile(r, in.reqId, in.path);
              }));
  registerRow("writeFile", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.WriteFile(r, in.reqId, in.path, in.payload);
              }));
  registerRow("fileRead", row(Mode::kInline, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.FileRead(r, in.reqId, in.path, in.offset, in.length);
              }));
  registerRow("filePut", Row{Mode::kInline, [files](Session& s, const base::Context&, const ReplyFn& r, const Inbound& in) {
                files->FilePut(r, in.reqId, in.dir, in.name, in.offset, in.data, in.eof, s.clientID);
              }});
  registerRow("copyPath", row(Mode::kTask, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.CopyPath(r, in.reqId, in.path, in.dir);
              }));
  registerRow("copyToComputer", row(Mode::kInline, [](const window::Files&, const ReplyFn& r, const Inbound& in) {
                if (auto st = window::CopyToComputer(in.payload); !st) {
                  protocol::Outbound f;
                  f.type = "error";
                  f.reqId = in.reqId;
                  f.windowId = in.windowId;
                  f.message = st.error().message();
                  return r(f);
                }
                r(protocol::ToastK(in.reqId, "已复制到电脑剪贴板"));
              }));
  registerRow("compressPath", row(Mode::kTask, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                std::vector<std::string> paths = in.paths;
                if (paths.empty() && !in.path.empty()) paths.push_back(in.path);
                f.CompressPaths(r, in.reqId, paths);
              }));
  registerRow("extractPath", row(Mode::kTask, [](const window::Files& f, const ReplyFn& r, const Inbound& in) {
                f.ExtractPath(r, in.reqId, in.path, in.dir);
              }));
}

}  // namespace zvt::session
