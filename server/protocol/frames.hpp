// Frame builders, the history signature, the frame-type table and the feature words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/i18n/args.hpp"
#include "server/protocol/outbound.hpp"

namespace zvt::protocol {

// An "error" frame. message is preset to the key, or to the key with the arguments applied,
// so that a frame that is never translated still reads correctly.
Outbound ErrorK(std::string reqId, std::string windowId, std::string key, i18n::Args args = {});
// A "toast" frame, message preset as for ErrorK.
Outbound ToastK(std::string reqId, std::string key, i18n::Args args = {});
// An "engineInstallProgress" frame, message preset as for ErrorK.
Outbound EngineInstallProgressK(std::string engine, int64_t pct, std::string key, i18n::Args args = {});

// A "history" frame: copies of the events in order with seq 1..n, and their signature.
Outbound History(std::string windowId, const std::vector<Event>& events);
// 64-bit FNV-1a over each event's kind, text length (mod 65536, two bytes, low first) and
// text, then the event count the same way; written in base 36. Only kind and text count.
std::string HistorySig(const std::vector<Event>& events);

// Replaces message by the translation of MsgKey for the locale and clears the key and its
// arguments; the same for the stop reason of a supervisor update. Frames without a key keep
// their message.
void translate_frame(Outbound& f, std::string_view locale);

// The frame as one JSON object. Never fails: a float that is not a number goes out as 0 and
// raw input that is not JSON as a string, and the fault is logged.
std::string encode_frame(const Outbound& f);
// The text encode_frame makes of a "windows" frame whose entries encode (compactly, each
// alone) to the given texts, without encoding them again.
std::string encode_windows_frame(const std::vector<std::string_view>& entries);

struct FrameType {
  std::string_view type;
  bool must_deliver;  // never dropped by a full send queue
};
// Every frame type the server produces.
std::span<const FrameType> frame_types();
// True for the frame types that a full send queue must not drop.
bool must_deliver(std::string_view type);

// The feature words of deviceInfo, in order; "vm" last when the built-in virtual machine
// is supported on this computer.
std::vector<std::string> feature_words(bool vm_supported);

}  // namespace zvt::protocol
