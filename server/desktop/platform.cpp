// This platform's components until native capture and input land: a capturer that cannot
// start and offers nothing else, and an injector that reports it may not post events.
#include "server/desktop/backend.hpp"

namespace zvt::desktop {

namespace {

class noCapture : public Capturer {
 public:
  base::Status Start(const CaptureConfig&, FrameSink) override { return base::Fail(UnsupportedError()); }
  void Stop() override {}
};

class noInput : public Injector, public InputChecker {
 public:
  void MouseMove(double, double) override {}
  void MouseButton(int64_t, bool) override {}
  void Scroll(int64_t, int64_t) override {}
  void Key(const std::string&, bool) override {}
  void Text(const std::string&) override {}
  void Close() override {}
  bool InputTrusted() override { return false; }
};

}  // namespace

Components PlatformComponents() { return {std::make_shared<noCapture>(), std::make_shared<noInput>(), {}, {}, {}}; }

std::shared_ptr<Backend> NewDesktopBackend() { return std::make_shared<Backend>(PlatformComponents()); }

}  // namespace zvt::desktop
