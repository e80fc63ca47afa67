#include "zvt/hook.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/protocol/codec.hpp"

namespace zvt::cli {

namespace {

int connect_unix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string decisionLine(const std::string& decision, const std::string& reason) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.key("hookSpecificOutput");
  w.begin_object();
  w.field("hookEventName", "PreToolUse");
  w.field("permissionDecision", decision);
  w.field("permissionDecisionReason", reason);
  w.end_object();
  w.end_object();
  return out + "\n";
}

bool readOnlyTool(const std::string& name) {
  static const char* const kReadOnly[] = {"Read",     "Glob",           "Grep",     "LS",       "NotebookRead",
                                          "TodoWrite", "ExitPlanMode",  "ToolSearch", "ScheduleWakeup", "TaskCreate",
                                          "TaskGet",  "TaskList",       "TaskOutput", "TaskStop", "TaskUpdate",
                                          "Task",     "Agent",          "Workflow"};
  for (const char* t : kReadOnly) {
    if (name == t) return true;
  }
  return false;
}

int hookMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
  if (args.empty() || args[0].empty()) {
    out << decisionLine("deny", "approval channel not configured, blocked") << std::flush;
    return 0;
  }
  const std::string sock = args[0];
  const std::string window = args.size() > 1 ? args[1] : "";
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(input, ec);

  const auto window_end = std::chrono::steady_clock::now() + kHookConnectWindow;
  int fd = -1;
  for (;;) {
    fd = connect_unix(sock);
    if (fd >= 0 || std::chrono::steady_clock::now() >= window_end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (fd < 0) {
    std::string tool;
    if (!ec && parsed.is_object()) {
      if (auto* t = parsed.get_object().if_contains("tool_name"); t && t->is_string()) tool = std::string(t->get_string());
    }
    if (readOnlyTool(tool)) {
      out << decisionLine("allow", "read-only tool: approval channel temporarily unreachable, allowed");
    } else {
      out << decisionLine("deny",
                          "Quorrel unreachable, blocked (mutating tools are held back; restart the daemon to recover)");
    }
    out << std::flush;
    return 0;
  }
  if (ec) {
    // Input that is not JSON cannot be handed to the server; nothing runs unchecked.
    ::close(fd);
    out << decisionLine("deny", "hook input is not JSON, blocked") << std::flush;
    return 0;
  }

  std::string line;
  base::JsonWriter w(line);
  w.begin_object();
  w.field("windowId", window);
  w.key("payload");
  protocol::Encoder enc{w, {}};
  protocol::encode_raw(enc, input);
  w.end_object();
  line += "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }

  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    size_t nl = reply.find('\n');
    if (nl != std::string::npos) {
      reply.resize(nl + 1);
      break;
    }
  }
  ::close(fd);
  if (reply.empty()) {
    out << decisionLine("deny", "no approval response");
  } else {
    out << reply;
  }
  out << std::flush;
  return 0;
}

}  // namespace zvt::cli
