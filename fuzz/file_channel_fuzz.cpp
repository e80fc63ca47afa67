// The file channel's messages as a client sends them (uploads: "put", binary pieces, "eof";
// downloads are left out, as they run on a thread of their own), into a folder the server
// allows: nothing is ever written beside the uploads folder, a stored upload is named there
// and reported with its path, no temporary file outlives the channel, and every control
// message sent back is one JSON object with an op and a transfer id.
// Input: records of one byte (even: text, odd: binary), a two-byte length and the message.
#include <boost/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "server/rtc/filexfer.hpp"

namespace fs = std::filesystem;
using zvt::transport::DataChannel;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

class MemChannel : public DataChannel {
 public:
  std::vector<std::string> texts;
  MessageFn onMessage;
  EventFn onClose;

  std::string Label() const override { return "file"; }
  State ReadyState() const override { return State::kOpen; }
  zvt::base::Status Send(std::string_view) override { return zvt::base::Ok(); }
  zvt::base::Status SendText(std::string_view t) override {
    texts.emplace_back(t);
    return zvt::base::Ok();
  }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  zvt::base::Status Close() override { return zvt::base::Ok(); }
  void OnMessage(MessageFn fn) override { onMessage = std::move(fn); }
  void OnOpen(EventFn) override {}
  void OnClose(EventFn fn) override { onClose = std::move(fn); }
  void OnError(EventFn) override {}
  void OnBufferedAmountLow(EventFn) override {}
};

const std::string& root() {
  static const std::string r = [] {
    char tmpl[] = "/tmp/zvt-file-channel-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("no temporary folder");
    return std::string(tmpl);
  }();
  return r;
}

bool isGet(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  auto* op = v.as_object().if_contains("op");
  return op != nullptr && op->is_string() && op->as_string() == "get";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path top = root();
  const fs::path up = top / "up";
  std::error_code ec;
  fs::remove_all(top, ec);
  fs::create_directories(top, ec);
  if (!zvt::base::write_file_atomic((top / "keep").string(), "kept", 0600)) fail("no fixture");

  auto dc = std::make_shared<MemChannel>();
  zvt::rtc::Resolvers res;
  res.Write = [&](const std::string&) -> zvt::base::Result<std::string> { return up.string(); };
  std::vector<std::string> noted;
  res.NoteUpload = [&](const std::string& folder, const std::string& name) { noted.push_back(folder + "/" + name); };
  zvt::rtc::ServeFileChannel(dc, "fuzz", res);
  if (!dc->onMessage || !dc->onClose) fail("the channel's handlers are not installed");

  size_t i = 0;
  while (i + 3 <= size) {
    const bool binary = data[i] & 1;
    size_t n = (size_t(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    n = std::min(n, size - i);
    std::string msg(reinterpret_cast<const char*>(data + i), n);
    i += n;
    if (!binary && isGet(msg)) continue;
    dc->onMessage(std::move(msg), binary);
  }
  dc->onClose();

  for (const auto& t : dc->texts) {
    boost::system::error_code jec;
    auto v = boost::json::parse(t, jec);
    if (jec || !v.is_object()) fail("a control message that is no JSON object");
    const auto& o = v.as_object();
    if (!o.contains("op") || !o.contains("xfer")) fail("a control message without an op or a transfer id");
    if (auto* p = o.if_contains("absPath")) {
      if (!p->is_string() || fs::path(std::string(p->as_string())).parent_path() != up)
        fail("an upload reported outside the uploads folder");
    }
  }
  for (const auto& n : noted)
    if (fs::path(n).parent_path() != up) fail("an upload noted outside the uploads folder");
  for (const auto& e : fs::directory_iterator(top, ec)) {
    const auto name = e.path().filename().string();
    if (name != "keep" && name != "up") fail("something written beside the uploads folder");
  }
  if (zvt::base::read_file((top / "keep").string()).value_or("") != "kept") fail("a file beside the uploads changed");
  if (fs::exists(up, ec))
    for (const auto& e : fs::directory_iterator(up, ec)) {
      if (e.path().filename().string().rfind(".upload-", 0) == 0) fail("a temporary upload outlived the channel");
      if (!e.is_regular_file()) fail("an upload that is not a plain file");
    }
  return 0;
}
