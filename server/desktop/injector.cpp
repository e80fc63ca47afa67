/*
 * Turns remote input calls into X11 events and clipboard access through two function tables, one
 * from the capture side and one for input. Absolute pointer positions arrive as fractions of a
 * target rectangle, which starts as the primary monitor and can be replaced later, and they become
 * desktop pixels just before the motion call. One mutex serialises the injecting calls, and the
 * keys and buttons held down are recorded under it so that Close can release them. NativeInputOf
 * yields an input table only if its ABI number and size match this build.
 */
#include "server/desktop/injector.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/desktop/messages.hpp"

namespace zvt::desktop {

namespace {

// One message's wheel clicks are bounded, so a wild delta cannot keep the injector busy.
constexpr int64_t kMaxClicks = 100;

// The backend finds the extra abilities by dynamic_cast on its Injector. Dropping RelMover or
// TextFocusChecker here clears a capability in the hello, and without InputChecker input simply
// counts as trusted.
class nativeInjector : public Injector,
                       public RelMover,
                       public DisplayTargeter,
                       public InputChecker,
                       public TextFocusChecker {
 public:
  nativeInjector(const NativeEntry* cap, const NativeInput* in) : cap_(cap), in_(in) { targetPrimary(); }

  void MouseMove(double x, double y) override {
    std::lock_guard lk(mu_);
    moveLocked(x, y);
  }
  void MouseButton(int64_t button, bool down) override {
    std::lock_guard lk(mu_);
    const int b = XButton(button);
    in_->button(b, down);
    if (down) buttons_.insert(b);
    else buttons_.erase(b);
  }
  void Scroll(int64_t dx, int64_t dy) override {
    std::lock_guard lk(mu_);
    // The accumulator keeps what is too small for a click, so a dy of 100 gives two clicks of
    // button 4 and leaves 20. Clicks above kMaxClicks are dropped, not carried over.
    for (const auto& c : scroll_.add(static_cast<double>(dx), static_cast<double>(dy)))
      for (int64_t i = 0; i < std::min(c.n, kMaxClicks); i++) {
        in_->button(c.button, true);
        in_->button(c.button, false);
      }
  }
  void Key(const std::string& name, bool down) override {
    auto code = KeyCode(name);
    if (!code) return;
    std::lock_guard lk(mu_);
    // The set holds the shifted X keycode, the same value that was pressed, so Close can release
    // it without another lookup.
    const int k = *code + kXKeycodeOffset;
    in_->key(k, down);
    if (down) keys_.insert(k);
    else keys_.erase(k);
  }
  void Text(const std::string& text) override {
    std::vector<uint32_t> syms;
    for (char32_t cp : TextCodePoints(text)) syms.push_back(KeysymFor(cp));
    if (syms.empty()) return;
    std::lock_guard lk(mu_);
    in_->type(syms.data(), syms.size());
  }
  // Whatever the client pressed and did not let go is let go now.
  void Close() override {
    std::lock_guard lk(mu_);
    for (int b : buttons_) in_->button(b, false);
    for (int k : keys_) in_->key(k, false);
    buttons_.clear();
    keys_.clear();
  }

  void MouseMoveRel(double dx, double dy) override {
    std::lock_guard lk(mu_);
    double px = 0, py = 0;
    if (!cap_->cursorPos(&px, &py)) return;
    // The position is read and the move made under one lock, so no other move slips between. From
    // (1280, 800) on a 2560 wide target, a dx of 5000 stops at 2559/2560.
    auto [fx, fy] = RelMoveFractions(target_, monitors(), {px, py}, dx, dy);
    moveLocked(fx, fy);
  }
  void SetTargetRect(const Rect& r) override {
    // An empty rectangle must not be stored, since moveLocked takes a target without size as none
    // found yet and would go back to the primary monitor.
    if (r.W <= 0 || r.H <= 0) return;
    std::lock_guard lk(mu_);
    target_ = {static_cast<double>(r.X), static_cast<double>(r.Y), static_cast<double>(r.W), static_cast<double>(r.H)};
  }
  bool InputTrusted() override { return in_->trusted(); }
  bool TextInputFocused() override { return in_->textFocused() == 1; }

 private:
  // The primary monitor (else the first); none listed leaves the target as it is.
  void targetPrimary() {
    const auto mons = monitors();
    // monitors() has just filled primary_ index for index with mons. The first monitor is taken
    // provisionally and a later primary replaces it; with several marked primary the last one
    // wins.
    for (size_t i = 0; i < mons.size(); i++)
      if (i == 0 || primary_[i]) target_ = mons[i];
  }
  void moveLocked(double fx, double fy) {
    // A display that listed no monitor when the server started may have them now.
    if (target_.w <= 0 || target_.h <= 0) targetPrimary();
    auto [x, y] = PointOf(target_, fx, fy);
    // Fractions outside 0 to 1 are allowed and may reach a neighbouring monitor, but NaN would
    // pass through clamp and has no defined result in lround. The clamp then keeps to the signed
    // 16-bit range of X coordinates.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    x = std::clamp(x, -32768.0, 32767.0);
    y = std::clamp(y, -32768.0, 32767.0);
    in_->motion(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  }
  std::vector<PointRect> monitors() {
    NativeScreen s[16];
    const int n = cap_->listScreens(s, 16);
    std::vector<PointRect> out;
    primary_.clear();
    for (int i = 0; i < n; i++) {
      out.push_back({static_cast<double>(s[i].x), static_cast<double>(s[i].y), static_cast<double>(s[i].w),
                     static_cast<double>(s[i].h)});
      primary_.push_back(s[i].primary);
    }
    return out;
  }

  const NativeEntry* cap_;
  const NativeInput* in_;
  std::mutex mu_;  // one injection at a time, whichever channel it comes from
  PointRect target_;
  ScrollClicks scroll_;
  std::vector<bool> primary_;
  std::set<int> keys_, buttons_;  // X keycodes and buttons down now
};

class nativeClipboard : public Clipboard {
 public:
  explicit nativeClipboard(const NativeInput* in) : in_(in) {}
  int64_t ChangeID() override { return in_->clipChangeID(); }
  std::optional<std::string> ReadText() override {
    size_t n = 0;
    char* p = in_->clipRead(&n);
    // Null means the read failed and differs from an empty text. The bytes are copied first
    // because the buffer goes back to the module's own clipFree.
    if (p == nullptr) return std::nullopt;
    std::string s(p, n);
    in_->clipFree(p);
    return s;
  }
  base::Status WriteText(const std::string& text) override {
    const std::string cut(text.c_str());  // an embedded zero ends the text
    if (in_->clipWrite(cut.data(), cut.size()) != 0) return base::Failf("desktop: 写入剪贴板失败");
    return base::Ok();
  }

 private:
  const NativeInput* in_;
};

}  // namespace

const NativeInput* NativeInputOf(void* sym) {
  if (sym == nullptr) return nullptr;
  using EntryFn = const NativeInput* (*)();
  const NativeInput* in = reinterpret_cast<EntryFn>(sym)();
  // Calls go through the table's function pointers by offset, so a table with another layout has
  // to be refused before any of them is used.
  if (in == nullptr || in->abi != kNativeInputAbi || in->size != sizeof(NativeInput)) return nullptr;
  return in;
}

std::shared_ptr<Injector> NewNativeInjector(const NativeEntry* cap, const NativeInput* in) {
  return std::make_shared<nativeInjector>(cap, in);
}
std::shared_ptr<Clipboard> NewNativeClipboard(const NativeInput* in) { return std::make_shared<nativeClipboard>(in); }

}  // namespace zvt::desktop
