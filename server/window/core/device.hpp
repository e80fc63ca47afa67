// The computer's description for the deviceInfo frame.
#pragma once

#include <string>

namespace zvt::window {

// The host name ("" when it cannot be read).
std::string deviceHostName();
// A readable operating-system description ("macOS 14.5", "Debian GNU/Linux 12 (bookworm)").
std::string deviceOSName();

// The system name from os-release text: PRETTY_NAME, else NAME and VERSION_ID, else "".
std::string osReleaseName(const std::string& text);

}  // namespace zvt::window
