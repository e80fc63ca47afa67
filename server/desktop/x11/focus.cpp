// Whether a text field has the keyboard focus, from AT-SPI2. libatspi runs on a thread and a
// main context of its own (the process may run other GLib loops); a focus listener keeps
// the focused object, and questions are asked on that thread with a short wait.
#include <sys/stat.h>

#include <atspi/atspi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "server/desktop/x11/input.hpp"

namespace zvt::desktop::x11 {

namespace {

constexpr auto kAnswerWithin = std::chrono::milliseconds(200);

struct focusState {
  std::mutex mu;
  bool started = false;
  GMainContext* ctx = nullptr;  // set once the thread listens; then never freed
  AtspiAccessible* focused = nullptr;  // touched on the thread only
};

focusState& fs() {
  static auto* s = new focusState();
  return *s;
}

void onFocus(const AtspiEvent* ev) {
  auto& s = fs();
  if (ev->source == nullptr) return;
  if (ev->detail1 != 0) {
    if (s.focused != nullptr) g_object_unref(s.focused);
    s.focused = ATSPI_ACCESSIBLE(g_object_ref(ev->source));
  } else if (s.focused == ev->source) {
    g_object_unref(s.focused);
    s.focused = nullptr;
  }
}

bool busKnown() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a != nullptr && *a != '\0') return true;
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  return r != nullptr && ::stat((std::string(r) + "/bus").c_str(), &st) == 0;
}

void run(GMainContext* ctx, std::shared_ptr<std::condition_variable> cv) {
  g_main_context_push_thread_default(ctx);
  bool ok = atspi_init() <= 1;
  if (ok) {
    atspi_set_main_context(ctx);
    atspi_set_timeout(static_cast<int>(kAnswerWithin.count()), static_cast<int>(kAnswerWithin.count()));
    GError* err = nullptr;
    ok = atspi_event_listener_register_no_data(onFocus, nullptr, "object:state-changed:focused", &err);
    if (err != nullptr) g_error_free(err);
  }
  {
    std::lock_guard lk(fs().mu);
    if (ok) fs().ctx = ctx;
  }
  cv->notify_all();
  if (!ok) return;
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  g_main_loop_run(loop);
}

// On the thread: the focused object takes text.
bool askTakesText() {
  AtspiAccessible* a = fs().focused;
  if (a == nullptr) return false;
  GError* err = nullptr;
  const AtspiRole role = atspi_accessible_get_role(a, &err);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  if (role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_PASSWORD_TEXT) return true;
  AtspiStateSet* ss = atspi_accessible_get_state_set(a);
  if (ss == nullptr) return false;
  const bool editable = atspi_state_set_contains(ss, ATSPI_STATE_EDITABLE);
  g_object_unref(ss);
  return editable;
}

struct question {
  std::mutex mu;
  std::condition_variable cv;
  int answer = -1;
  bool done = false;
};

gboolean ask(void* p) {
  auto* q = static_cast<std::shared_ptr<question>*>(p);
  const int a = askTakesText() ? 1 : 0;
  {
    std::lock_guard lk((*q)->mu);
    (*q)->answer = a;
    (*q)->done = true;
  }
  (*q)->cv.notify_all();
  delete q;
  return G_SOURCE_REMOVE;
}

}  // namespace

int textFocused() {
  auto& s = fs();
  GMainContext* ctx = nullptr;
  {
    std::unique_lock lk(s.mu);
    if (!s.started) {
      if (!busKnown()) return -1;
      s.started = true;
      auto cv = std::make_shared<std::condition_variable>();
      GMainContext* own = g_main_context_new();
      try {
        std::thread(run, own, cv).detach();
      } catch (const std::system_error&) {
        g_main_context_unref(own);
        s.started = false;  // no thread to ask on: unknown now, the next question tries again
        return -1;
      }
      cv->wait_for(lk, std::chrono::seconds(2), [&] { return s.ctx != nullptr; });
    }
    ctx = s.ctx;
  }
  if (ctx == nullptr) return -1;
  auto q = std::make_shared<question>();
  g_main_context_invoke(ctx, ask, new std::shared_ptr<question>(q));
  std::unique_lock lk(q->mu);
  if (!q->cv.wait_for(lk, kAnswerWithin + std::chrono::milliseconds(50), [&] { return q->done; })) return -1;
  return q->answer;
}

}  // namespace zvt::desktop::x11
