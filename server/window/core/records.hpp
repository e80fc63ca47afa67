// Small records a window keeps and windows.json stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "server/protocol/codec.hpp"
#include "server/protocol/outbound.hpp"
#include "server/protocol/records.hpp"

namespace zvt::window {

// One queued user message.
struct pendingMsg {
  std::string prompt;
  std::string display;
  std::string dispatch;  // group dispatch id
  std::string cmdID;
  bool operator==(const pendingMsg&) const = default;
};

// An event pinned into the history.
struct pinnedEvent {
  int64_t after = -1;  // history index the pin follows; -1 when placed by anchor
  std::string anchor;  // uid of the event the pin follows
  bool bound = false;
  std::string tag;     // a new pin with the same tag replaces this one
  protocol::Event ev;

  static constexpr std::string_view kName = "pinnedEvent";
  static constexpr bool kLocal = true;
  bool operator==(const pinnedEvent&) const = default;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{
        field("after", &pinnedEvent::after, Rule::kKeep),
        field("anchor", &pinnedEvent::anchor, Rule::kOmit),
        field("bound", &pinnedEvent::bound, Rule::kOmit),
        field("tag", &pinnedEvent::tag, Rule::kOmit),
        field("ev", &pinnedEvent::ev, Rule::kKeep),
    };
  }
};

// Title and supervise switch from before a window joined a group.
struct soloState {
  std::string title;
  bool supervise = false;
  bool operator==(const soloState&) const = default;

  static constexpr std::string_view kName = "soloState";
  static constexpr bool kLocal = true;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{
        field("title", &soloState::title, Rule::kKeep),
        field("supervise", &soloState::supervise, Rule::kOmit),
    };
  }
};

// A wait for an account's quota to reset.
struct quotaWaitState {
  std::string account;
  int64_t until = 0;  // Unix seconds
  std::string kind;
  int64_t tries = 0;
  bool operator==(const quotaWaitState&) const = default;

  static constexpr std::string_view kName = "quotaWaitState";
  static constexpr bool kLocal = true;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{
        field("account", &quotaWaitState::account, Rule::kKeep),
        field("until", &quotaWaitState::until, Rule::kKeep),
        field("kind", &quotaWaitState::kind, Rule::kOmit),
        field("tries", &quotaWaitState::tries, Rule::kOmit),
    };
  }
};

}  // namespace zvt::window
