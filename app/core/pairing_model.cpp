// The two runs of the server's command line; the parsing is in pairing.cpp, which the fuzz
// target takes without the supervisor.
#include "app/core/pairing.hpp"
#include "app/core/supervisor.hpp"

namespace orvane {

namespace {

// The extra arguments go behind the subcommand and its own flag: {"qr", "-json"} with extras
// {"-mode", "direct"} becomes qr -json -mode direct.
std::vector<std::string> withExtra(std::vector<std::string> args, const DaemonSupervisor& sup) {
  for (const auto& a : sup.config().extraArgs) args.push_back(a);
  return args;
}

}  // namespace

void PairingModel::loadQR(DaemonSupervisor& sup, std::function<void()> done) {
  loadingQR_ = true;
  qrError_.reset();
  notify();
  // The callback holds a bare `this`, so it must be able to tell that the model is gone before it
  // touches a member; `life_` dies with the model and the weak pointer sees that.
  std::weak_ptr<int> life = life_;
  sup.runZvt(withExtra({"qr", "-json"}, sup), kPairingTimeout,
             [this, life, done = std::move(done)](std::optional<CLIResult> r) {
               // A model gone with its view takes no late answer.
               if (!life.lock()) return;
               const bool zh = L10n::isChinese();
               // No result means the run timed out or the program could not be started; both get
               // the same text.
               if (!r) {
                 qrError_ = zh ? "读取配对信息超时。" : "Timed out reading the pairing info.";
               } else if (auto info = r->status == 0 && !r->signaled ? parseQR(r->out) : std::nullopt) {
                 pairing_ = std::move(info->pairing);
                 mode_ = std::move(info->mode);
                 lanIP_ = std::move(info->lanIP);
               } else {
                 // A run with status 0 whose output holds no pairing string ends here as well. The
                 // pairing fields keep what an earlier run stored.
                 qrError_ = errorText(*r, zh);
               }
               loadingQR_ = false;
               notify();
               if (done) done();
             });
}

void PairingModel::requestCode(DaemonSupervisor& sup, std::function<void()> done) {
  loadingCode_ = true;
  codeError_.reset();
  notify();
  std::weak_ptr<int> life = life_;
  sup.runZvt(withExtra({"code", "-json"}, sup), kPairingTimeout,
             [this, life, done = std::move(done)](std::optional<CLIResult> r) {
               if (!life.lock()) return;
               const bool zh = L10n::isChinese();
               if (!r) {
                 // Unlike in loadQR, the exit status is not consulted before parsing: a relay
                 // failure can come as a JSON object with an "error" member, which parseCode turns
                 // into the message.
                 codeError_ = zh ? "连不上中转服务器(超时)。" : "Timed out reaching the relay.";
               } else if (auto res = parseCode(r->out, Clock::now(), zh)) {
                 if (auto* c = std::get_if<Code>(&*res)) code_ = std::move(*c);
                 else codeError_ = std::get<std::string>(*res);
               } else {
                 codeError_ = errorText(*r, zh);
               }
               // The flag falls before the observers run, so they see the finished state; `done`
               // comes last.
               loadingCode_ = false;
               notify();
               if (done) done();
             });
}

}  // namespace orvane
