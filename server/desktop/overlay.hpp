// The annotation overlay: a child process of our own (`zvt _overlay`) that opens one
// click-through window over one monitor and draws what it reads on its standard input, one
// JSON object a line. The server side starts it on the first request, keeps it while the
// requests name the same monitor, and ends it when the capture stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/desktop/components.hpp"

namespace zvt::desktop {

// How long the server waits for the child's "ready", and for it to end once its input closes.
struct OverlayTiming {
  std::chrono::milliseconds ready{3000};
  std::chrono::milliseconds close{1000};
};

// The X11 annotator. The root capture holds every window, so the cover would reach the client
// too: it is no PrivacyScreener, and the backend never asks it for the cover. Privacy is still
// here, the child's protocol has it.
class OverlayAnnotator : public Annotator {
 public:
  // program: the executable run with "_overlay -displayid N"; empty: our own. cap turns a
  // display index into the id the child is given (when it is a DisplayIDer; else 0).
  OverlayAnnotator(std::shared_ptr<Capturer> cap, std::string program, OverlayTiming t = {});
  ~OverlayAnnotator() override;
  OverlayAnnotator(const OverlayAnnotator&) = delete;
  OverlayAnnotator& operator=(const OverlayAnnotator&) = delete;

  base::Status Stroke(int64_t display, const desktop::Stroke& s) override;
  base::Status Clear() override;
  void Close() override;
  base::Status Privacy(int64_t display, bool on, const PrivacyOptions& opt);

  // The running child's pid; 0 when none runs.
  int Pid();

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

// The annotator of this platform: the overlay when the desktop module loaded and draws one.
std::shared_ptr<Annotator> PlatformAnnotator(std::shared_ptr<Capturer> cap);

// The lines the server writes, keys in alphabetical order.
std::string OverlayStrokeLine(const desktop::Stroke& s);
std::string OverlayPrivacyLine(bool on, const PrivacyOptions& opt);

// The body of `zvt _overlay`: -displayid N (the capturer's id of a monitor; 0 the primary).
// Returns the process's exit status: 2 a bad flag, 3 no screen, 0 at the end of input.
int OverlayMain(const std::vector<std::string>& args);

}  // namespace zvt::desktop
