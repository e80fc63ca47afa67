/*
 * Adapts a GStreamer WebRTC data channel to the DataChannel interface. The constructor connects
 * signal handlers that share one Hooks block with the object, and the On... setters fill that
 * block under its mutex. Callbacks are copied out under the lock and run after it is released, so
 * they may call the setters again without deadlock. Messages and a close that come before a
 * listener are kept for it; open, error and low events are not.
 */
#include "server/rtc/gst_channel.hpp"

namespace zvt::rtc {

namespace {

using HooksPtr = std::shared_ptr<gstChannel::Hooks>;

HooksPtr& hooksOf(gpointer ud) { return *static_cast<HooksPtr*>(ud); }
// GLib calls this when a connection's closure is destroyed, which frees that connection's own
// reference to the hooks.
void dropHooks(gpointer ud, GClosure*) { delete static_cast<HooksPtr*>(ud); }

void deliver(const HooksPtr& h, std::string data, bool binary) {
  transport::DataChannel::MessageFn fn;
  {
    std::lock_guard lk(h->mu);
    if (!h->msg) {
      h->early.emplace_back(std::move(data), binary);
      return;
    }
    fn = h->msg;
  }
  fn(std::move(data), binary);
}

void onString(GstWebRTCDataChannel*, gchar* str, gpointer ud) { deliver(hooksOf(ud), str ? str : "", false); }

void onData(GstWebRTCDataChannel*, GBytes* b, gpointer ud) {
  gsize n = 0;
  // The bytes may be null when empty; the explicit length keeps zero bytes inside binary data.
  const void* p = b ? g_bytes_get_data(b, &n) : nullptr;
  deliver(hooksOf(ud), std::string(static_cast<const char*>(p), p ? n : 0), true);
}

// The slot is a template argument, so each event gets a plain function whose address can be
// connected as a signal handler.
template <transport::DataChannel::EventFn gstChannel::Hooks::*slot>
void onEvent(GstWebRTCDataChannel*, gpointer ud) {
  auto& h = hooksOf(ud);
  transport::DataChannel::EventFn fn;
  {
    std::lock_guard lk(h->mu);
    // Set under the same lock that reads the callback, so a concurrent OnClose either sees the
    // flag or has its callback found here.
    if (slot == &gstChannel::Hooks::close) h->closed = true;
    fn = (*h).*slot;
  }
  if (fn) fn();
}

void onError(GstWebRTCDataChannel* c, GError*, gpointer ud) { onEvent<&gstChannel::Hooks::error>(c, ud); }

}  // namespace

gstChannel::gstChannel(GstWebRTCDataChannel* ch) : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))) {
  auto connect = [&](const char* sig, GCallback cb) {
    // Each connection owns a separate shared_ptr, so the hooks outlive this object while a handler
    // still holds them.
    handlers_.push_back(g_signal_connect_data(ch_, sig, cb, new HooksPtr(h_), dropHooks, GConnectFlags(0)));
  };
  connect("on-message-string", G_CALLBACK(onString));
  connect("on-message-data", G_CALLBACK(onData));
  connect("on-open", G_CALLBACK(&onEvent<&Hooks::open>));
  connect("on-close", G_CALLBACK(&onEvent<&Hooks::close>));
  connect("on-error", G_CALLBACK(onError));
  connect("on-buffered-amount-low", G_CALLBACK(&onEvent<&Hooks::low>));
}

gstChannel::~gstChannel() {
  // Disconnected before the reference is dropped, because the stack may keep the channel alive and
  // go on emitting signals.
  for (gulong id : handlers_) g_signal_handler_disconnect(ch_, id);
  gst_object_unref(ch_);
}

std::string gstChannel::Label() const {
  gchar* l = nullptr;
  g_object_get(ch_, "label", &l, nullptr);
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

transport::DataChannel::State gstChannel::ReadyState() const {
  GstWebRTCDataChannelState s{};
  g_object_get(ch_, "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return State::kOpen;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return State::kClosing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return State::kClosed;
    // New and connecting channels both count as connecting.
    default: return State::kConnecting;
  }
}

base::Status gstChannel::Send(std::string_view data) {
  if (ReadyState() != State::kOpen) return base::Failf("data channel not open");
  // g_bytes_new copies the data, so the caller's view need not outlive the call.
  GBytes* b = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
  g_bytes_unref(b);
  if (!ok) {
    std::string m = err ? err->message : "send failed";
    g_clear_error(&err);
    return base::Failf("data channel send: {}", m);
  }
  return base::Ok();
}

base::Status gstChannel::SendText(std::string_view text) {
  if (ReadyState() != State::kOpen) return base::Failf("data channel not open");
  // The C call needs a terminating zero, which a string_view does not promise.
  std::string s(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err)) {
    std::string m = err ? err->message : "send failed";
    g_clear_error(&err);
    return base::Failf("data channel send: {}", m);
  }
  return base::Ok();
}

uint64_t gstChannel::BufferedAmount() const {
  // g_object_get writes through an untyped pointer, so the variable must have the property's exact
  // width.
  guint64 n = 0;
  g_object_get(ch_, "buffered-amount", &n, nullptr);
  return n;
}

void gstChannel::SetBufferedAmountLowThreshold(uint64_t n) {
  g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(n), nullptr);
}

base::Status gstChannel::Close() {
  gst_webrtc_data_channel_close(ch_);
  return base::Ok();
}

void gstChannel::OnMessage(MessageFn fn) {
  std::deque<std::pair<std::string, bool>> early;
  {
    std::lock_guard lk(h_->mu);
    // Copied rather than moved, because fn is used again below for the queued messages.
    h_->msg = fn;
    early.swap(h_->early);
  }
  if (fn)
    for (auto& [d, b] : early) fn(std::move(d), b);
}

void gstChannel::OnOpen(EventFn fn) {
  std::lock_guard lk(h_->mu);
  h_->open = std::move(fn);
}
void gstChannel::OnClose(EventFn fn) {
  bool ended = ReadyState() == State::kClosed;  // asked outside mu: the stack takes its own lock
  bool already;
  {
    std::lock_guard lk(h_->mu);
    h_->close = fn;
    // The state also covers a channel that closed before the signals were connected, when the flag
    // was never set.
    already = h_->closed || ended;
  }
  // A channel that ended before anyone listened still reports its end.
  if (already && fn) fn();
}
void gstChannel::OnError(EventFn fn) {
  std::lock_guard lk(h_->mu);
  h_->error = std::move(fn);
}
void gstChannel::OnBufferedAmountLow(EventFn fn) {
  std::lock_guard lk(h_->mu);
  h_->low = std::move(fn);
}

}  // namespace zvt::rtc
