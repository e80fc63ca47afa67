// The remote-desktop client's messages on the "input" channel: every parser, and the
// injector's side of a message, on any bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/desktop/components.hpp"
#include "server/desktop/messages.hpp"

using namespace zvt::desktop;

namespace {
// Stands in for the real injector and drops every event, except that a key name is still looked up
// with KeyCode, so names from the input reach that table.
struct checkInjector : Injector, RelMover {
  void MouseMove(double, double) override {}
  void MouseButton(int64_t, bool) override {}
  void Scroll(int64_t, int64_t) override {}
  void Key(const std::string& name, bool) override { (void)KeyCode(name); }
  void Text(const std::string&) override {}
  void Close() override {}
  void MouseMoveRel(double dx, double dy) override { (void)dx, (void)dy; }
};
}  // namespace

// Each parser gets the same whole input, with no selector byte; one that rejects it only skips its
// own checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = ParseCaptureConfig(in)) {
    CaptureConfig c;
    // The limits below are checked on a default config after the message is applied, not on the
    // parsed message.
    Apply(c, *v);
    if (c.MaxWidth > kMaxCaptureWidth || c.MaxHeight > kMaxCaptureHeight || c.FPS <= 0 || c.Display < 0) std::abort();
  }
  if (auto d = ParseDraw(in)) {
    // The negated range test also catches NaN, which fails every comparison; x < 0 || x > 1 would
    // let it pass.
    for (auto [x, y] : d->stroke.Pts)
      if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) std::abort();
  }
  if (auto p = ParsePrivacy(in); p && p->opt.Pattern.empty()) std::abort();
  (void)ParseResolution(in);
  if (auto ts = ParsePing(in)) (void)EncodePong(*ts);
  if (auto s = ParseClip(in)) (void)EncodeClip(*s);
  checkInjector inj;
  DispatchInput(inj, in);
  if (auto m = DecodeClientMessage(in); m && m->dx && m->dy) {
    double g = relGain(*m->dx, *m->dy);
    // A NaN gain is accepted; otherwise 2.5 and 6 themselves pass, while 6.1 aborts.
    if (!std::isnan(g) && (g < 2.5 || g > 6)) std::abort();
  }
  return 0;
}
