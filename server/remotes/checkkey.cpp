// The private-key check, with the SSH client's own parser: what it reads is what a login can
// use. libssh is opened on the first check (sshlib.hpp).
#include <string>

#include "base/log.hpp"
#include "server/remotes/rules.hpp"
#include "server/remotes/sshlib.hpp"
#include "server/remotes/store.hpp"

namespace zvt::remotes {

namespace {

// Asked only for an encrypted key: that is how a missing passphrase shows.
int noPassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace

std::optional<Err> CheckKey(std::string_view key, std::string_view passphrase) {
  if (trimSpace(key).empty()) return errf("私钥登录要填私钥");
  if (key.size() > kMaxPrivateKey) return errf("私钥太长了");
  const std::string text(key);
  const std::string phrase(passphrase);
  const sshlib::Api& a = sshlib::api();
  if (!a.ok) {
    base::logf("remotes: libssh could not be loaded; no private key can be checked");
    return errf(phrase.empty() ? "这不是一把能用的私钥(要粘贴整段,从 -----BEGIN 到 -----END)"
                               : "私钥读不出来:口令不对,或者不是私钥");
  }
  bool asked = false;
  ssh_key parsed = nullptr;
  const int rc = a.ssh_pki_import_privkey_base64(text.c_str(), phrase.empty() ? nullptr : phrase.c_str(),
                                 phrase.empty() ? noPassphrase : nullptr, &asked, &parsed);
  if (parsed != nullptr) a.ssh_key_free(parsed);
  if (rc == SSH_OK) return std::nullopt;
  if (phrase.empty() && asked) return errf("这把私钥带口令,请把口令也填上");
  if (!phrase.empty()) return errf("私钥读不出来:口令不对,或者不是私钥");
  return errf("这不是一把能用的私钥(要粘贴整段,从 -----BEGIN 到 -----END)");
}

}  // namespace zvt::remotes
