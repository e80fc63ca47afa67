// The remote-host requests: the host-store ones a session answers itself (list, save, trust
// and delete a remote, and the phone's SSH host list; each reply is a "remotes" frame,
// followed by the same list for every client that has used remotes), and the file and test
// requests, which go to the session's hub, made on the first of them.
#include "server/session/rows_remotes.hpp"

#include "server/protocol/frames.hpp"
#include "server/remotes/err.hpp"
#include "server/remotes/ftp.hpp"
#include "server/remotes/hub.hpp"
#include "server/session/session.hpp"
#include "server/window/core/remotes.hpp"

namespace zvt::session {

using protocol::Inbound;
using protocol::Outbound;

namespace {

// The store's refusal in the client's language.
void remoteFailed(Session& s, const ReplyFn& reply, const std::string& reqId, const remotes::Err& e) {
  Outbound f;
  f.type = "error";
  f.reqId = reqId;
  f.message = remotes::Localize(s.localeOf(), e);
  reply(f);
}

// The hub's frames: terminal output at the client's pace, transfer progress through the send
// path (a full queue drops it), everything else waiting for room; none once the session ends.
void emitRemote(Session& s, const Outbound& f) {
  if (f.type == "fsTransfer" && f.transfer && f.transfer->state == "running") return s.send(f);
  s.emitLocalTerm(f);
}

remotes::Hub& remoteHub(window::Manager& m, Session& s) {
  if (s.hub) return *s.hub;
  std::weak_ptr<Session> weak = s.weak_from_this();
  remotes::HubSettings settings;
  settings.dialFTP = remotes::dialFTP;
  s.hub = remotes::Hub::make(
      window::RemoteStore(m), [&m] { return window::PhoneSSHHosts(m); }, window::TransferDir(m),
      [weak] {
        auto p = weak.lock();
        return p ? p->localeOf() : std::string();
      },
      [weak](const Outbound& f) {
        if (auto p = weak.lock()) emitRemote(*p, f);
      },
      std::move(settings));
  std::weak_ptr<remotes::Hub> hub = s.hub;
  s.hubProbe = window::AddRemoteProbe(m, [hub](std::chrono::system_clock::time_point now) -> int64_t {
    auto h = hub.lock();
    return h ? h->InUse(now) : 0;
  });
  return *s.hub;
}

void handleRemote(window::Manager& m, Session& s, const ReplyFn& reply, const Inbound& in) {
  // From now on this client also gets the broadcast lists.
  s.remotesSeen = true;
  if (in.type == "fsList") return remoteHub(m, s).List(in.reqId, in.remoteId, in.path);
  if (in.type == "fsMkdir") return remoteHub(m, s).Mkdir(in.reqId, in.remoteId, in.path);
  if (in.type == "fsRename") return remoteHub(m, s).Rename(in.reqId, in.remoteId, in.path, in.to);
  if (in.type == "fsDelete") return remoteHub(m, s).Delete(in.reqId, in.remoteId, in.paths);
  if (in.type == "fsPut") return remoteHub(m, s).Put(in.reqId, in.remoteId, in.path, in.dir, in.title);
  if (in.type == "fsGet") return remoteHub(m, s).Get(in.reqId, in.remoteId, in.path);
  if (in.type == "fsCancel") return remoteHub(m, s).Cancel(in.payload);
  if (in.type == "termOpen") return remoteHub(m, s).OpenTerm(in.reqId, in.remoteId, in.cols, in.rows);
  if (in.type == "termInput") {
    if (!in.payload.empty()) remoteHub(m, s).TermInput(in.termId, in.payload);
    return;
  }
  if (in.type == "termResize") {
    if (in.cols > 0 && in.rows > 0) remoteHub(m, s).TermResize(in.termId, in.cols, in.rows);
    return;
  }
  if (in.type == "termClose") return remoteHub(m, s).CloseTerm(in.termId);
  if (in.type == "remoteTest") {
    protocol::Remote r;
    if (in.remote) {
      r = *in.remote;
    } else {
      r.id = in.remoteId;
    }
    return remoteHub(m, s).Test(in.reqId, std::move(r));
  }
  if (in.type == "remoteList") return reply(window::RemotesFrame(m, in.reqId));
  if (in.type == "remoteSave") {
    if (!in.remote) return reply(protocol::ErrorK(in.reqId, "", "这条连接已经不在了"));
    auto saved = window::RemoteStore(m).Save(window::PhoneSSHHosts(m), *in.remote);
    if (!saved) return remoteFailed(s, reply, in.reqId, saved.error());
    Outbound f = window::RemotesFrame(m, in.reqId);
    f.remoteId = saved->id;
    reply(f);
  } else if (in.type == "remoteTrust") {
    if (auto e = window::RemoteStore(m).TrustHostKey(in.remoteId, in.payload, window::PhoneSSHHosts(m)))
      return remoteFailed(s, reply, in.reqId, *e);
    Outbound f = window::RemotesFrame(m, in.reqId);
    f.remoteId = in.remoteId;
    reply(f);
  } else if (in.type == "remoteDelete") {
    (void)window::RemoteStore(m).Delete(in.remoteId);
    reply(window::RemotesFrame(m, in.reqId));
  } else {
    return;
  }
  window::BroadcastRemotes(m);
}

}  // namespace

void Session::closeRemotes() {
  if (!hub) return;
  if (hubProbe) hubProbe();
  hubProbe = nullptr;
  hub->Close();
}

void registerRemoteRows(window::Manager* m) {
  for (const char* type : {"remoteList", "remoteSave", "remoteTrust", "remoteDelete", "fsList", "fsMkdir", "fsRename",
                           "fsDelete", "remoteTest", "fsPut", "fsGet", "fsCancel", "termOpen", "termInput",
                           "termResize", "termClose"}) {
    registerRow(type, Row{Mode::kFamily, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                          handleRemote(*m, s, reply, in);
                        }});
  }
  registerRow("sshHosts", Row{Mode::kInline, [m](Session&, const base::Context&, const ReplyFn&, const Inbound& in) {
                                window::SetSSHHosts(*m, in.sshHosts);
                                window::BroadcastRemotes(*m);
                              }});
}

}  // namespace zvt::session
