// The request switch: exact type → mode and operation.
#include <map>
#include <set>
#include <shared_mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"

namespace zvt::session {

using protocol::Inbound;
using protocol::Outbound;

namespace {

constexpr std::string_view kGuestRefusal = "这个分享链接只能查看和操作被分享的那一个对话";

std::map<std::string, Row, std::less<>> builtinRows() {
  std::map<std::string, Row, std::less<>> t;
  t["ping"] = {Mode::kSession, [](Session&, const base::Context&, const ReplyFn& reply, const Inbound&) {
                 Outbound f;
                 f.type = "pong";
                 reply(f);
               }};
  t["hello"] = {Mode::kSession, [](Session& s, const base::Context&, const ReplyFn&, const Inbound& in) {
                  s.clientID = in.clientId;
                  if (s.bindClient) s.bindClient(in.clientId);
                }};
  t["setLocale"] = {Mode::kSession,
                    [](Session& s, const base::Context&, const ReplyFn&, const Inbound& in) { s.setLocale(in.locale); }};
  t["leaveWindow"] = {Mode::kSession, [](Session& s, const base::Context&, const ReplyFn&, const Inbound&) { s.stopWatch(); }};
  t["ack"] = {Mode::kInline, [](Session& s, const base::Context&, const ReplyFn&, const Inbound& in) {
                s.mgr.Ack(s.clientID, in.windowId, in.upto);
              }};
  t["listWindows"] = {Mode::kInline, [](Session& s, const base::Context&, const ReplyFn& reply, const Inbound&) {
                        s.mgr.ListWindows(reply);
                        for (const auto& f : s.mgr.PendingAsks()) {
                          // A guest sees only the questions of its own window.
                          if (s.scopeWin.empty() || f.windowId == s.scopeWin) reply(f);
                        }
                      }};
  t["getConfig"] = {Mode::kInline, [](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                      reply(s.mgr.configFrame(in.reqId));
                    }};
  t["setConfig"] = {Mode::kInline, [](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                      s.mgr.SetConfig(reply, in.reqId, in.path);
                    }};
  t["setUploadTTL"] = {Mode::kInline, [](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                         s.mgr.SetUploadTTL(reply, in.reqId, in.hours);
                       }};
  for (const char* type : {"ltList", "ltOpen", "ltClose", "ltInput", "ltRename", "ltResize", "ltAttach", "ltDetach",
                           "ltRestart"})
    t[type] = {Mode::kFamily, [](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 s.handleLocalTerm(reply, in);
               }};
  t["rtcSignal"] = {Mode::kFamily, [](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                      s.handleRTCSignal(reply, in.rtc);
                    }};
  return t;
}

struct Table {
  std::shared_mutex mu;
  std::map<std::string, Row, std::less<>> rows = builtinRows();
};

Table& table() {
  static Table* t = new Table();  // shared by every session for the life of the process
  return *t;
}

}  // namespace

void registerRow(std::string type, Row row) {
  std::unique_lock lk(table().mu);
  table().rows[std::move(type)] = std::move(row);
}

const Row* findRow(std::string_view type) {
  std::shared_lock lk(table().mu);
  auto it = table().rows.find(type);
  // Rows are never removed, so the pointer stays valid after the lock is released.
  return it == table().rows.end() ? nullptr : &it->second;
}

bool Session::guestAllowed(const ReplyFn& reply, const Inbound& in) {
  static const std::set<std::string, std::less<>> always = {"ping", "hello", "listWindows"};
  static const std::set<std::string, std::less<>> ownWindow = {"ack",      "cancel",      "command",    "interrupt",
                                                               "loadOlder", "openWindow", "leaveWindow", "setWindowOpts"};
  if (always.contains(in.type)) return true;
  if (ownWindow.contains(in.type) && in.windowId == scopeWin) return true;
  reply(protocol::ErrorK(in.reqId, in.windowId, std::string(kGuestRefusal)));
  return false;
}

void Session::dispatch(const base::Context& ctx, const ReplyFn& reply, const Inbound& in) {
  ReplyFn r = reply;
  if (!scopeWin.empty()) {
    r = [reply, win = scopeWin](const Outbound& f) {
      if (f.type != "windows") return reply(f);
      Outbound g = f;
      std::erase_if(g.windows, [&](const auto& w) { return w.id != win; });
      reply(g);
    };
    if (!guestAllowed(r, in)) return;
  }
  mgr.NoteInbound(in.type);
  const Row* row = (in.type.size() >= 3 && in.type.size() <= 20) ? findRow(in.type) : nullptr;
  if (row == nullptr) {
    base::logf("unknown message type: {}", base::quote(in.type));
    return;
  }
  if (row->mode == Mode::kTask) {
    runTask(*row, r, in);
    return;
  }
  row->run(*this, ctx, r, in);
}

}  // namespace zvt::session
