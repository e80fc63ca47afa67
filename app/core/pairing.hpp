// Pairing a phone: the pairing string (shown only as a QR code) and the relay's one-time code,
// both asked of the server's command line. The pairing string carries this computer's access
// key, so nothing here logs, stores or names it as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/l10n.hpp"
#include "app/core/mainloop.hpp"
#include "app/core/runprocess.hpp"

namespace orvane {

class DaemonSupervisor;

// Both subcommands get this long before the run counts as hung.
inline constexpr double kPairingTimeout = 20;
// A "ttlSec" is held within 0…one day, so a bad number cannot overflow the expiry.
inline constexpr double kMaxCodeTTL = 86400;
inline constexpr double kDefaultCodeTTL = 600;
// The host `qr -json` names when this computer has no private LAN address.
inline constexpr const char* kNoLanAddress = "<your-mac-ip>";

class PairingModel {
 public:
  using Clock = MainLoop::Clock;

  struct Code {
    std::string digits;
    Clock::time_point expires;
    std::string relay;
    bool operator==(const Code&) const = default;
  };
  // success: a Code; failure: the message to show.
  using CodeResult = std::variant<Code, std::string>;

  struct QRInfo {
    std::string mode;
    std::string pairing;
    std::optional<std::string> lanIP;
  };

  // A JSON value reduced to what the parsers look at.
  struct Value {
    enum Kind { null, boolean, number, string, other } kind = null;
    double num = 0;
    std::string str;
  };
  using Object = std::map<std::string, Value>;

  // Observers run on every change of a field.
  int observe(std::function<void()> fn);
  void unobserve(int id);

  const std::optional<std::string>& pairing() const { return pairing_; }
  const std::optional<std::string>& mode() const { return mode_; }
  const std::optional<std::string>& lanIP() const { return lanIP_; }
  // The direct string names no address a phone could reach: its code is of no use.
  bool noLanAddress() const { return lanIP_ && *lanIP_ == kNoLanAddress; }
  // What the pane says then: what was found and what the user can do.
  static std::string noLanAddressTitle(bool chinese);
  static std::string noLanAddressText(bool chinese);
  const std::optional<Code>& code() const { return code_; }
  const std::optional<std::string>& qrError() const { return qrError_; }
  const std::optional<std::string>& codeError() const { return codeError_; }
  bool loadingQR() const { return loadingQR_; }
  bool loadingCode() const { return loadingCode_; }

  // "qr -json" and "code -json" with the configuration's extra arguments, 20 s each. The
  // model must outlive the run, or be kept alive by whoever holds it (see `share`).
  void loadQR(DaemonSupervisor& sup, std::function<void()> done = {});
  void requestCode(DaemonSupervisor& sup, std::function<void()> done = {});
  void clear();

  static std::optional<QRInfo> parseQR(const std::string& out);
  // The texts are in the interface language unless a test asks for the other.
  static std::optional<CodeResult> parseCode(const std::string& out, Clock::time_point now,
                                             bool chinese = L10n::isChinese());
  static std::optional<Object> lastJSONObject(const std::string& bytes);
  static std::string errorText(const CLIResult& result, bool chinese = L10n::isChinese());

 private:
  void notify();

  std::optional<std::string> pairing_, mode_, lanIP_;
  std::optional<Code> code_;
  std::optional<std::string> qrError_, codeError_;
  bool loadingQR_ = false, loadingCode_ = false;
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// What the code section shows at one tick.
struct CodeDisplay {
  std::string digits;  // "1234 5678" for 8 characters, else as printed
  std::string line;    // the minutes left, or the expiry text
  double opacity = 1;  // 0.3 once expired
  bool expired = false;
};
CodeDisplay codeDisplay(const PairingModel::Code& code, PairingModel::Clock::time_point now, bool chinese);

// A QR code as pixels: level M, the text's UTF-8 bytes in 8-bit mode, every module a whole
// number of pixels (the larger of 1 and side ÷ modules), black on white, no quiet zone.
struct QRImage {
  int width = 0, height = 0;
  int modules = 0, scale = 0;
  std::vector<uint8_t> gray;  // width × height, 0 black, 255 white
  bool dark(int x, int y) const { return gray[static_cast<size_t>(y) * width + x] == 0; }
};
struct QRCode {
  static std::optional<QRImage> image(const std::string& text, double side);
};

}  // namespace orvane
