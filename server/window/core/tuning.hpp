// Package settings of the window registry: fixed when the program is built, never read
// from a file. Tests may shorten the periodic intervals through ManagerOptions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zvt::window {

using namespace std::chrono_literals;

// Engine kinds other than the default "claude"; the first that equals a name, or is
// followed in it by "-", is that name's kind.
inline constexpr std::array<std::string_view, 4> kEngineKinds = {"codex", "gemini", "grok", "copilot"};

// "claude" for every name that is not of another kind, the empty one included.
std::string engineKind(std::string_view engine);

namespace tuning {

// Turn runner.
inline constexpr auto kApprovalTimeout = 120s;       // RequestApproval, noteUnanswered
inline constexpr auto kQuestionTimeout = 120s;       // requestQuestion
inline constexpr auto kPlanReviewTimeout = 600s;     // requestPlanReview
inline constexpr auto kCancelGrace = 3s;             // Cancel, stopIdleTurn, holdQuotaTurn, holdSelfTurn
inline constexpr auto kStallProbe = 5s;              // probeStall
inline constexpr auto kSettledTranscript = 800ms;    // readSettledTranscript
inline constexpr auto kHoldIfStopped = 10s;          // beginHoldIfStopped
inline constexpr auto kOwnTail = 5s;                 // inOwnTail
inline constexpr auto kWorkCheck = 3s;               // scheduleWorkCheck

// Conversation record.
inline constexpr std::size_t kChatLogReadMax = 32u << 20;     // readChatLog
inline constexpr std::size_t kChatLogReadBuf = 1u << 20;      // readChatLog
inline constexpr std::size_t kChatLogWriteBuf = 4096;         // appendChatLog
inline constexpr std::size_t kChatLogTailEvents = 600;        // chatLogTail
inline constexpr int64_t kChatLogTailBytes = 614400;          // chatLogTail
inline constexpr std::size_t kChatLogPageEvents = 1500;       // chatLogPage
inline constexpr std::size_t kChatLogPreviewRunes = 120;      // chatLogPage
inline constexpr std::size_t kChatPinnedPrune = 256;          // noteChatPinLocked
inline constexpr std::size_t kLedgerCatchUpMax = 256u << 20;  // ledgerCatchUp
inline constexpr std::size_t kSessionReadMax = 256u << 20;    // an engine session file read whole
inline constexpr auto kOrphanMirror = 30s;                    // orphanMirror
inline constexpr auto kReplyRewriteLimit = 300s;              // ReplyRewrite
inline constexpr auto kReplyRewritePartial = 250ms;           // ReplyRewrite

// Accounts, quota and model restore.
inline constexpr auto kQuotaWaitArm = 60s;          // beginQuotaWait, armQuotaWait
inline constexpr int kQuotaHitTries = 3;            // quotaHitTurn, beginQuotaWait, quotaWaitDue
inline constexpr auto kQuotaWaitMax = std::chrono::hours(24 * 8);  // beginQuotaWait
inline constexpr auto kQuotaWaitDue = 60s;          // quotaWaitDue

// Window registry.
inline constexpr auto kModelBinWatch = 20s;         // modelBinWatcher

// Groups.
inline constexpr auto kMemberRoleDraft = 60s;       // MemberRoleDraft

// Supervisor.
inline constexpr auto kSuperviseWatch = 600s;       // superviseWatch
inline constexpr auto kReviewGoal = 300s;           // reviewGoal

// Memory and compaction keep.
inline constexpr std::size_t kCompactKeepMax = 64u << 20;  // BuildCompactKeep
inline constexpr std::size_t kKeepFromLine = 65536;         // keepFromLine

// Workspace tools.
inline constexpr auto kGitInstalledCache = 120s;    // GitInstalled
inline constexpr int kTerminalScript = 30;          // terminalScript
inline constexpr auto kCursorSaver = 2s;            // StartCursorSaver
inline constexpr auto kKeepAwakeTick = 5s;          // StartKeepAwake

// Network routes.
inline constexpr auto kRouteSweep = 5s;             // sweepLoop

// Cloud servers.
inline constexpr auto kCloudFollow = 3s;            // cloudFollow
inline constexpr int kCloudFollowRounds = 25;       // cloudFollow
inline constexpr auto kCloudFollowListing = 30s;    // cloudFollow, each poll
inline constexpr auto kCloudScan = 120s;            // cloudScan
inline constexpr auto kCloudVerify = 45s;           // CloudVerifyAndSave
inline constexpr auto kCloudPower = 60s;            // the session's cloudServerPower

// Periodic tasks of the Manager.
inline constexpr auto kUploadJanitor = std::chrono::minutes(30);
// A partial upload untouched this long was abandoned (each chunk renews its time).
inline constexpr auto kPartialUploadAge = std::chrono::hours(24);
inline constexpr auto kChecklistJanitorFirst = 30s;
inline constexpr auto kChecklistJanitor = std::chrono::hours(6);
inline constexpr auto kSessionWatch = 2s;
inline constexpr auto kTrashMaxAge = std::chrono::hours(24 * 30);

// Fan-out and persistence.
inline constexpr std::size_t kCatchupMax = 500;     // catchupSince
inline constexpr std::size_t kPinsRestored = 32;    // windowFromPersisted, restorePins
inline constexpr std::size_t kRecentCmds = 16;      // duplicate guard of the turn runner
inline constexpr auto kBgTasksStale = 60s;          // bgTasksShownLocked
inline constexpr auto kGitRecheck = 1s;             // listed: a kept commit time is matched again

// Global settings.
inline constexpr int64_t kUploadTTLMaxHours = 8760;  // one year

}  // namespace tuning
}  // namespace zvt::window
