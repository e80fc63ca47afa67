// The built-in virtual machine's requests: only the computer's own page may manage it. A
// session that asked once gets a fresh state after every change, until it ends.
#include "server/session/rows_vm.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"
#include "server/window/core/vm.hpp"

namespace zvt::session {

using protocol::Inbound;
using protocol::Outbound;

namespace {

// Builds the frame from one snapshot, so the state and the problem reported beside it belong
// together. The problem goes as a key with arguments, not as finished text, so it can be put into
// the client's locale when sent.
Outbound stateFrame(vm::Manager& v, const std::string& reqId) {
  auto [state, problem] = v.Snapshot(true);
  Outbound f;
  f.type = "vmState";
  f.reqId = reqId;
  f.vm = std::move(state);
  if (problem) {
    f.MsgKey = problem->Key;
    f.MsgArgs = problem->Args;
  }
  return f;
}

// The session's watch of the manager: a signal of one slot and the task that answers it.
class VMWatch {
 public:
  // Holds the session weakly: the session owns this watch through `vmWatch`, and a strong pointer
  // back would keep both alive forever. Subscribing comes before the thread starts, and a change
  // in between is not lost, because `pending_` is already set when the thread first waits.
  VMWatch(std::shared_ptr<vm::Manager> v, std::weak_ptr<Session> s) : v_(std::move(v)) {
    unsubscribe_ = v_->Subscribe([this] {
      std::lock_guard l(mu_);
      // A flag, not a count: three changes during one send lead to a single further frame, which
      // shows the newest state.
      pending_ = true;
      cv_.notify_one();
    });
    try {
      task_ = std::thread([this, s = std::move(s)] {
        std::unique_lock l(mu_);
        for (;;) {
          cv_.wait(l, [&] { return pending_ || ended_; });
          if (ended_) return;
          pending_ = false;
          // The snapshot and the send run unlocked, so a change arriving meanwhile can set
          // `pending_` without waiting for them.
          l.unlock();
          // The empty request id marks a frame nobody asked for. A session that is already gone is
          // skipped.
          if (auto p = s.lock()) p->send(stateFrame(*v_, ""));
          l.lock();
        }
      });
    } catch (const std::system_error&) {
      // No thread to push changes on: the session is not watching (running() says so).
    }
  }
  bool running() const { return task_.joinable(); }
  // The order matters: unsubscribe so that later changes no longer signal this object, then raise
  // `ended_` to wake the thread, then join it, since it uses the mutex, the condition and `v_`
  // until it returns.
  ~VMWatch() {
    unsubscribe_();
    {
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_one();
    }
    if (task_.joinable()) task_.join();
  }

 private:
  std::shared_ptr<vm::Manager> v_;
  std::function<void()> unsubscribe_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, ended_ = false;
  std::thread task_;
};

// Success is answered with a fresh state rather than a bare acknowledgement. A failure with a key
// becomes a translatable error, any other one carries its plain text.
void answer(const ReplyFn& reply, vm::Manager& v, const std::string& reqId, const vm::OpResult& r) {
  if (r.ok()) return reply(stateFrame(v, reqId));
  if (r.problem()) return reply(protocol::ErrorK(reqId, "", r.problem()->Key, r.problem()->Args));
  Outbound f;
  f.type = "error";
  f.reqId = reqId;
  f.message = r.text();
  reply(f);
}

void handleVM(window::Manager& m, Session& s, const ReplyFn& reply, const Inbound& in) {
  if (!s.localPage) return reply(protocol::ErrorK(in.reqId, "", "内置虚拟机只能在这台电脑上打开 Orvane 来管理"));
  auto v = window::VM(m);
  if (!v || !v->Supported()) {
    // Only vmGet gets a state here, with phase "none", so a page can ask about the machine without
    // receiving an error.
    if (in.type != "vmGet") return reply(protocol::ErrorK(in.reqId, "", "这台电脑上用不了内置虚拟机"));
    Outbound f;
    f.type = "vmState";
    f.reqId = in.reqId;
    f.vm = protocol::VMState{};
    f.vm->phase = "none";
    return reply(f);
  }
  {
    // Requests of one session run as tasks and may overlap; holding the lock over both the check
    // and the creation keeps it to one watch per session.
    std::lock_guard l(s.vmMu);
    if (!s.vmWatch) {
      // Without a thread for it the request is still answered; the next one tries again.
      if (auto w = std::make_shared<VMWatch>(v, s.weak_from_this()); w->running())
        s.vmWatch = [w]() mutable { w.reset(); };
    }
  }
  // vmGet matches none of the branches below, so `r` keeps its default value and goes to answer()
  // like that.
  vm::OpResult r;
  if (in.type == "vmStart")
    r = v->Start();
  else if (in.type == "vmStop")
    r = v->Stop();
  else if (in.type == "vmRestart")
    r = v->Restart();
  else if ((in.type == "vmCreate" || in.type == "vmUpdate") && (!in.vm || !in.vm->spec))
    r = vm::OpResult(base::Error("missing spec"));
  else if (in.type == "vmCreate")
    r = v->CreateFrom(*in.vm->spec, in.vm->imagePath);
  else if (in.type == "vmUpdate")
    r = v->Update(*in.vm->spec);
  else if (in.type == "vmCancel")
    r = v->CancelCreate();
  else if (in.type == "vmDelete")
    r = v->Delete(in.vm && in.vm->purgeImage);
  else if (in.type == "vmReset")
    r = v->Reset();
  else if (in.type == "vmShare")
    r = v->SetShare(in.vm ? in.vm->share : std::nullopt);
  else if (in.type == "vmRegion") {
    if (!in.vm || !in.vm->region) {
      Outbound f;
      f.type = "error";
      f.reqId = in.reqId;
      f.message = "missing region";
      return reply(f);
    }
    const auto& g = *in.vm->region;
    r = v->SetRegion(g.country, g.timezone, g.route);
  }
  answer(reply, *v, in.reqId, r);
}

}  // namespace

// Ends the watch by running the stored function, which drops the reference to the VMWatch and so
// joins its thread. It is moved out first and run after the unlock, because the join may have to
// wait for a send in progress.
void Session::closeVM() {
  std::function<void()> end;
  {
    std::lock_guard l(vmMu);
    end = std::move(vmWatch);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly for the `if
    // (!s.vmWatch)` test.
    vmWatch = nullptr;
  }
  if (end) end();
}

// All the types share one handler, which tells them apart by `in.type`. A type added here without
// a branch in handleVM would be answered the way vmGet is.
void registerVMRows(window::Manager* m) {
  for (const char* type : {"vmGet", "vmStart", "vmStop", "vmRestart", "vmCreate", "vmUpdate", "vmCancel", "vmDelete", "vmReset", "vmShare",
                           "vmRegion"})
    registerRow(type, Row{Mode::kTask, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                          handleVM(*m, s, reply, in);
                        }});
}

}  // namespace zvt::session
