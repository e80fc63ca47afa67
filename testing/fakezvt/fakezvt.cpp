// orvane-fakezvt: behaves as its script says (a JSON object in the file named by
// ORVANE_FAKEZVT_SCRIPT). Keys, all optional:
//   "print": [lines]        written to standard output at start
//   "exit": code            exit right after printing (after "exitAfterMs")
//   "lock": false           do not take $HOME/.kiln-gate/zvt.lock
//   "ignoreShutdown": true  answer "shutdown" with "ok" and keep running
//   "ignoreTerm": true      survive SIGTERM
//   "updateRequested": true the status asks for an update until "update-ack"
//   "statusReply": text     the reply to "status" instead of the record (read again for
//                           every request, so a test can change it while the fake runs)
//   "version": text         the status record's version
//   "overviewReply": text   the reply to "overview" (read again for every request; without
//                           it the fake answers "unknown", as a server without the line)
//   "running": n            the status record's working windows (read again per request)
// `orvane-fakezvt version` prints "zvt 0.0.0-fake" and exits, as the server's own does.
//   "record": path          every request line (and "SIGTERM") is appended there
//   "callReplies": {type: text}  the reply to a "call" line of that request type instead
//                           of "[]" (read again for every request)
//   "callDelayMs": {type: n} wait n ms before answering a "call" of that type (one
//                           connection at a time, so later ones wait too)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "base/file.hpp"

namespace json = boost::json;

namespace {

json::object readScript(const char* path) {
  if (!path) return {};
  auto text = zvt::base::read_file(path);
  if (!text) return {};
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

char g_sock[256];
char g_lock[256];
int g_record = -1;
volatile sig_atomic_t g_ignoreTerm = 0;

void cleanup() {
  if (g_sock[0]) ::unlink(g_sock);
  if (g_lock[0]) ::unlink(g_lock);
}

void onTerm(int) {
  if (g_record >= 0) (void)!::write(g_record, "SIGTERM\n", 8);
  if (!g_ignoreTerm) {
    cleanup();
    ::_exit(0);
  }
}

void record(const std::string& line) {
  if (g_record < 0) return;
  std::string l = line + "\n";
  (void)!::write(g_record, l.data(), l.size());
}

bool flag(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "version") {
    std::cout << "zvt 0.0.0-fake\n";
    return 0;
  }
  const char* scriptPath = std::getenv("ORVANE_FAKEZVT_SCRIPT");
  json::object script = readScript(scriptPath);
  if (auto* r = script.if_contains("record"); r && r->is_string()) {
    g_record = ::open(std::string(r->as_string()).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  g_ignoreTerm = flag(script, "ignoreTerm");
  struct sigaction sa{};
  sa.sa_handler = onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);

  const char* home = std::getenv("HOME");
  const std::string dir = std::string(home ? home : "/tmp") + "/.kiln-gate";
  ::mkdir(dir.c_str(), 0700);

  auto* lockv = script.if_contains("lock");
  if (!(lockv && lockv->is_bool() && !lockv->as_bool())) {
    const std::string lock = dir + "/zvt.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      std::cerr << "fakezvt: the instance is held\n";
      return 1;
    }
    std::snprintf(g_lock, sizeof g_lock, "%s", lock.c_str());
    std::string pid = std::to_string(::getpid());
    (void)!::ftruncate(fd, 0);
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }

  if (auto* p = script.if_contains("print"); p && p->is_array()) {
    for (auto& line : p->as_array()) {
      if (line.is_string()) std::cout << std::string(line.as_string()) << "\n";
    }
    std::cout << std::flush;
  }
  if (auto* e = script.if_contains("exit"); e && e->is_int64()) {
    if (auto* ms = script.if_contains("exitAfterMs"); ms && ms->is_int64()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms->as_int64()));
    }
    cleanup();
    return static_cast<int>(e->as_int64());
  }

  const std::string sock = dir + "/ctl.sock";
  std::snprintf(g_sock, sizeof g_sock, "%s", sock.c_str());
  ::unlink(sock.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    std::cerr << "fakezvt: cannot listen on " << sock << "\n";
    cleanup();
    return 1;
  }
  ::chmod(sock.c_str(), 0600);

  bool updateRequested = flag(script, "updateRequested");
  const bool ignoreShutdown = flag(script, "ignoreShutdown");
  const bool appManaged = [] {
    const char* v = std::getenv("ZVT_APP_MANAGED");
    return v && std::string(v) == "1";
  }();
  const auto startedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::string line;
    char ch;
    while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    record(line);
    std::string reply = "unknown";
    bool quit = false;
    if (line == "status") {
      json::object now = readScript(scriptPath);
      if (auto* r = now.if_contains("statusReply"); r && r->is_string()) {
        reply = std::string(r->as_string());
      } else {
        json::object s;
        auto* v = script.if_contains("version");
        s["version"] = v && v->is_string() ? std::string(v->as_string()) : std::string("0.0.0-fake");
        s["pid"] = ::getpid();
        s["startedAt"] = startedAt;
        s["ready"] = true;
        s["appManaged"] = appManaged;
        s["keepAwake"] = false;
        s["updateIdle"] = true;
        if (auto* r = now.if_contains("running"); r && r->is_int64()) s["running"] = r->as_int64();
        if (updateRequested) s["updateRequested"] = true;
        reply = json::serialize(s);
      }
    } else if (line == "overview") {
      json::object now = readScript(scriptPath);
      if (auto* r = now.if_contains("overviewReply"); r && r->is_string()) reply = std::string(r->as_string());
    } else if (line == "update-ack") {
      updateRequested = false;
      reply = "ok";
    } else if (line == "shutdown") {
      reply = "ok";
      quit = !ignoreShutdown;
    } else if (line.starts_with("call ")) {
      reply = "[]";
      boost::system::error_code ec;
      auto body = json::parse(line.substr(5), ec);
      json::object now = readScript(scriptPath);
      auto* replies = now.if_contains("callReplies");
      if (!ec && body.is_object() && replies && replies->is_object()) {
        auto* t = body.as_object().if_contains("type");
        auto* r = t && t->is_string() ? replies->as_object().if_contains(t->as_string()) : nullptr;
        if (r && r->is_string()) reply = std::string(r->as_string());
      }
      auto* delays = now.if_contains("callDelayMs");
      if (!ec && body.is_object() && delays && delays->is_object()) {
        auto* t = body.as_object().if_contains("type");
        auto* d = t && t->is_string() ? delays->as_object().if_contains(t->as_string()) : nullptr;
        if (d && d->is_int64()) std::this_thread::sleep_for(std::chrono::milliseconds(d->as_int64()));
      }
    }
    reply += "\n";
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
    if (quit) break;
  }
  cleanup();
  return 0;
}
