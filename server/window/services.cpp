#include "server/window/services.hpp"

namespace zvt::window {

namespace {

std::mutex commitMu;
std::map<std::string, int64_t> commitCache;

std::map<std::string, std::shared_ptr<MsgLog>>& msgLogs() {
  static std::map<std::string, std::shared_ptr<MsgLog>> logs;
  return logs;
}

std::atomic<bool> askOff{false};

}  // namespace

int64_t cachedLastCommitUnix(const std::string& dir) {
  std::lock_guard l(commitMu);
  auto it = commitCache.find(dir);
  return it == commitCache.end() ? 0 : it->second;
}

void noteLastCommitUnix(const std::string& dir, int64_t unix) {
  std::lock_guard l(commitMu);
  commitCache[dir] = unix;
}

std::string detectRunCommand(const std::string&) { return {}; }

std::mutex& ledgerMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<MsgLog> loadMsgLog(const std::string& windowId) {
  std::lock_guard l(ledgerMu());
  auto& slot = msgLogs()[windowId];
  if (!slot) slot = std::make_shared<MsgLog>();
  return slot;
}

void forgetMsgLog(const std::string& windowId) {
  std::lock_guard l(ledgerMu());
  msgLogs().erase(windowId);
}

std::vector<protocol::Event> annotateAltUids(const std::string&, std::vector<protocol::Event> events) {
  return events;
}

void AccountState::setCurrent(std::string id) {
  std::lock_guard l(mu_);
  current_ = std::move(id);
}

void AccountState::setMainRemoved(bool removed) {
  std::lock_guard l(mu_);
  mainRemoved_ = removed;
}

std::string AccountState::currentAccountID() const {
  std::lock_guard l(mu_);
  return current_.empty() ? "claude" : current_;
}

std::pair<std::string, bool> AccountState::recorded() const {
  std::lock_guard l(mu_);
  return {current_, mainRemoved_};
}

void QuotaBook::restoreWarned(std::map<std::string, WarnMark> marks) {
  std::lock_guard l(mu_);
  warned_ = std::move(marks);
}

std::map<std::string, WarnMark> QuotaBook::snapshot() const {
  std::lock_guard l(mu_);
  return warned_;
}

void setAskToolsOff(bool off) { askOff = off; }
bool askToolsOff() { return askOff; }

}  // namespace zvt::window
