// The Pair a Phone pane: the pairing string as a QR code on a white card, and, unless the
// server runs in direct mode, the relay's one-time code with its countdown. The pairing string
// is only ever drawn: it is in no label, accessible name, tooltip or clipboard.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>

#include "app/core/pairing.hpp"
#include "app/core/supervisor.hpp"

namespace orvane::gtk {

class PairingView : public Gtk::Box {
 public:
  // With no model a fresh one is made; `autoload` loads the pairing string on coming on screen.
  PairingView(DaemonSupervisor& sup, std::shared_ptr<PairingModel> model = nullptr, bool autoload = true);
  ~PairingView() override;

 private:
  void update();
  void updateCard();
  void appendNotice(const char* iconName, Gtk::Label& text);
  void updateCode();

  DaemonSupervisor& sup_;
  std::shared_ptr<PairingModel> model_;
  bool autoload_;
  int observer_ = 0;
  sigc::connection tick_;

  std::optional<std::string> drawn_;  // the pairing string the picture was made of
  std::optional<QRImage> image_;

  // The card and the code side by side: at the window's default size both show unscrolled.
  Gtk::Box columns_{Gtk::Orientation::HORIZONTAL, 20};
  Gtk::Box qrColumn_{Gtk::Orientation::VERTICAL, 14};
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  Gtk::Box codeSection_{Gtk::Orientation::VERTICAL, 8};
  Gtk::Box codeBox_{Gtk::Orientation::VERTICAL, 4};
  Gtk::Label digits_, codeLine_, codeError_;
  Gtk::Label noLan_;
  Gtk::Button codeButton_;
  Gtk::Widget* divider_ = nullptr;
};

}  // namespace orvane::gtk
