// The host-store requests a session answers itself: list, save, trust and delete a remote,
// and the phone's SSH host list. Each reply is a "remotes" frame, followed by the same list
// for every client that has used remotes.
#include "server/session/rows_remotes.hpp"

#include "server/protocol/frames.hpp"
#include "server/remotes/err.hpp"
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

void handleRemote(window::Manager& m, Session& s, const ReplyFn& reply, const Inbound& in) {
  // From now on this client also gets the broadcast lists.
  s.remotesSeen = true;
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

void registerRemoteRows(window::Manager* m) {
  for (const char* type : {"remoteList", "remoteSave", "remoteTrust", "remoteDelete"}) {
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
