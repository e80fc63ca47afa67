/*
 * Builds the pairing pane's widgets once, then keeps them in step with a PairingModel that holds
 * the state. The model's observer calls update(), which redraws the QR card, shows or hides the
 * code section by mode, and ends in updateCode(). A one-second timer calls updateCode() alone, so
 * the countdown moves without the card being rebuilt. Mapping the pane starts a load and unmapping
 * clears the model, so its contents last only while the pane is on screen. Clicks go to the model
 * with the supervisor and change no widget directly.
 */
#include "app/gtk/pairingview.hpp"

#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>

#include "app/core/l10n.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {

namespace {

// A minimum, not a cap: set_size_request lets larger content stretch the card, so text placed
// inside needs its own width limit.
constexpr int kCardSide = 260;
constexpr int kQRSide = 236;  // the card less 12 of padding each side

// The card is white in dark themes too; the phone scans dark modules on white.
constexpr const char* kCss =
    ".orvane-qr-card { background-color: #ffffff; border-radius: 12px; }"
    ".orvane-qr-card, .orvane-qr-card label, .orvane-qr-card image, .orvane-qr-card spinner { color: #000000; }"
    ".orvane-code-digits { font-family: monospace; font-size: 34pt; font-weight: 600; }"
    ".orvane-pair-title { font-weight: 600; }";

// The label is managed, so the caller must append it to a container that then owns it. The
// 48-character limit is a default that callers narrow where the space is tighter.
Gtk::Label* caption(const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->add_css_class("caption");
  l->set_wrap(true);
  l->set_justify(Gtk::Justification::CENTER);
  l->set_max_width_chars(48);
  return l;
}

}  // namespace

// A model passed in is shared with the caller, and this view clears it on unmap and on
// destruction, which every other holder sees. With autoload off, the view itself calls loadQR only
// from the Retry button.
PairingView::PairingView(DaemonSupervisor& sup, std::shared_ptr<PairingModel> model, bool autoload)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14),
      sup_(sup),
      model_(model ? std::move(model) : std::make_shared<PairingModel>()),
      autoload_(autoload) {
  form::installCss(kCss);
  form::installCss();
  set_margin(24);
  set_size_request(400, -1);
  set_halign(Gtk::Align::CENTER);
  set_valign(Gtk::Align::START);

  auto* title = Gtk::make_managed<Gtk::Label>(L10n::pick("用手机 App 扫码配对", "Scan with the Orvane phone app"));
  title->add_css_class("title-2");
  title->add_css_class("orvane-pair-title");
  append(*title);
  auto* how = Gtk::make_managed<Gtk::Label>(
      L10n::pick("手机 App:设置 → 连接管理 → 添加设备 → 扫码", "Phone app: Settings → Connections → Add Device → Scan"));
  how->add_css_class("dim-label");
  how->set_wrap(true);
  how->set_justify(Gtk::Justification::CENTER);
  append(*how);

  card_.add_css_class("orvane-qr-card");
  card_.set_size_request(kCardSide, kCardSide);
  card_.set_halign(Gtk::Align::CENTER);
  card_.set_valign(Gtk::Align::CENTER);
  // The card's contents centre themselves in it; their expanding must not stretch the pane.
  card_.set_vexpand(false);
  qrColumn_.append(card_);
  // In place of a code no phone can use: what is wrong and what to do.
  noLan_.set_text(PairingModel::noLanAddressText(L10n::isChinese()));
  noLan_.set_wrap(true);
  noLan_.set_justify(Gtk::Justification::CENTER);
  noLan_.set_max_width_chars(36);  // within the card's width
  noLan_.add_css_class("orvane-warn");
  qrColumn_.append(noLan_);
  columns_.set_halign(Gtk::Align::CENTER);
  columns_.append(qrColumn_);
  append(columns_);

  auto* warn = caption(L10n::pick("二维码里是这台电脑的访问密钥:别截图发给别人。",
                                  "This QR code holds this computer's access key — don't share screenshots of it."));
  warn->add_css_class("dim-label");
  warn->set_max_width_chars(36);  // within the card's width
  qrColumn_.append(*warn);

  auto* sep = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::VERTICAL);
  // Kept as a raw pointer because columns_ holds the managed separator. It must be set before the
  // first update(), which dereferences it.
  divider_ = sep;
  columns_.append(*sep);
  auto* header = Gtk::make_managed<Gtk::Label>(L10n::pick("扫不了码?用 8 位配对码", "Can't scan? Use an 8-digit code"));
  header->add_css_class("heading");
  codeSection_.append(*header);
  digits_.add_css_class("orvane-code-digits");
  digits_.set_selectable(true);
  codeLine_.add_css_class("caption");
  codeLine_.add_css_class("dim-label");
  codeLine_.set_wrap(true);
  codeLine_.set_justify(Gtk::Justification::CENTER);
  codeLine_.set_max_width_chars(34);
  codeBox_.append(digits_);
  codeBox_.append(codeLine_);
  codeSection_.append(codeBox_);
  codeError_.add_css_class("caption");
  codeError_.add_css_class("error");
  codeError_.set_wrap(true);
  codeError_.set_justify(Gtk::Justification::CENTER);
  codeError_.set_max_width_chars(34);
  codeSection_.append(codeError_);
  codeButton_.set_halign(Gtk::Align::CENTER);
  codeButton_.signal_clicked().connect([this] { model_->requestCode(sup_); });
  codeSection_.append(codeButton_);
  codeSection_.set_valign(Gtk::Align::CENTER);
  // The row needs at least 550 pixels plus the separator: 260 for the card, 20 of spacing on each
  // side of the separator and 250 here.
  codeSection_.set_size_request(250, -1);
  columns_.append(codeSection_);

  // Registered after the widgets are assembled, since update() touches nearly all of them. The
  // callback captures this, so the destructor has to remove it.
  observer_ = model_->observe([this] { update(); });
  tick_ = Glib::signal_timeout().connect_seconds(
      [this] {
        updateCode();
        // Returning true keeps the timer running; false would end it after one tick and freeze the
        // countdown.
        return true;
      },
      1);
  // Runs on each return to the screen, not just the first, so a pane cleared by unmapping loads
  // afresh.
  signal_map().connect([this] {
    if (autoload_) model_->loadQR(sup_);
  });
  signal_unmap().connect([this] { model_->clear(); });
  // Shows the model's present state at once, which matters when a model that already has content
  // is passed in. It also gives the code button its first label.
  update();
}

PairingView::~PairingView() {
  tick_.disconnect();
  // Unobserve comes before clear(), so that clearing cannot call update() on a view being
  // destroyed.
  model_->unobserve(observer_);
  model_->clear();
}

void PairingView::update() {
  updateCard();
  // A missing mode counts as not direct: the section shows during the first load too.
  const bool direct = model_->mode() && *model_->mode() == "direct";
  divider_->set_visible(!direct);
  codeSection_.set_visible(!direct);
  updateCode();
}

// Empties the card and fills it with one of four things, in this order: the code, the no-address
// notice, the load error, or a spinner when none of those applies. A pairing string without a LAN
// address counts as no code.
void PairingView::updateCard() {
  std::optional<QRImage> image;
  const bool noLan = model_->noLanAddress();
  // Held back while loading, so a Retry shows the spinner without the old advice beneath it.
  noLan_.set_visible(noLan && !model_->loadingQR());
  if (model_->pairing() && !noLan) {
    // The encoded picture is reused until the string changes; updates about the one-time code come
    // through here too.
    if (drawn_ != model_->pairing()) {
      image_ = QRCode::image(*model_->pairing(), kQRSide);
      drawn_ = model_->pairing();
    }
    image = image_;
  } else {
    // Drops the view's own copy of the pairing string along with its picture once there is nothing
    // to draw.
    drawn_.reset();
    image_.reset();
  }
  while (auto* child = card_.get_first_child()) card_.remove(*child);
  if (image) {
    // Drawn as whole-pixel squares rather than as a texture: a texture would be scaled with
    // smoothing on a display of higher density, greying every module edge. The card's white
    // margin is the quiet zone.
    auto* picture = Gtk::make_managed<Gtk::DrawingArea>();
    picture->set_content_width(image->width);
    picture->set_content_height(image->height);
    picture->set_halign(Gtk::Align::CENTER);
    picture->set_valign(Gtk::Align::CENTER);
    picture->set_vexpand(true);
    picture->set_margin(12);
    // The image is captured by value, so later drawing does not depend on image_, which may have
    // been reset or replaced.
    picture->set_draw_func([img = *image](const Cairo::RefPtr<Cairo::Context>& cr, int, int) {
      cr->set_antialias(Cairo::ANTIALIAS_NONE);
      cr->set_source_rgb(1, 1, 1);
      cr->paint();
      cr->set_source_rgb(0, 0, 0);
      for (int my = 0; my < img.modules; ++my) {
        for (int mx = 0; mx < img.modules;) {
          if (!img.dark(mx * img.scale, my * img.scale)) {
            ++mx;
            continue;
          }
          // Joins neighbouring dark modules into one rectangle. With a scale of 4, dark modules 0
          // to 6 in row 2 give a rectangle at (0, 8), 28 wide and 4 high, and the scan resumes at
          // module 7.
          int run = mx;
          while (run < img.modules && img.dark(run * img.scale, my * img.scale)) ++run;
          cr->rectangle(mx * img.scale, my * img.scale, (run - mx) * img.scale, img.scale);
          mx = run;
        }
      }
      // One fill paints all the rectangles gathered in the path.
      cr->fill();
    });
    // A picture to assistive technology (set before the widget is realized, as it must be),
    // named for what it is, never for what it holds.
    g_object_set(picture->gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_IMG, nullptr);
    setAccessibleName(*picture, L10n::pick("二维码", "QR code"));
    card_.append(*picture);
  } else if (noLan && !model_->loadingQR()) {
    auto* text = caption(PairingModel::noLanAddressTitle(L10n::isChinese()));
    text->add_css_class("heading");
    appendNotice("network-offline-symbolic", *text);
  } else if (model_->qrError()) {
    auto* text = caption(*model_->qrError());
    text->set_max_width_chars(28);  // the card keeps its 260
    appendNotice("dialog-warning-symbolic", *text);
  } else {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(32, 32);
    spinner->set_vexpand(true);
    spinner->set_halign(Gtk::Align::CENTER);
    spinner->start();
    card_.append(*spinner);
  }
}

// A notice in the card where the code would be: its icon, its text and a Retry.
void PairingView::appendNotice(const char* iconName, Gtk::Label& text) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  box->set_valign(Gtk::Align::CENTER);
  box->set_vexpand(true);
  box->set_margin(12);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  decorative(*icon);
  icon->set_from_icon_name(iconName);
  icon->set_icon_size(Gtk::IconSize::LARGE);
  box->append(*icon);
  // The box takes over the label, so it must be managed and have no parent yet, as caption()
  // returns it.
  box->append(text);
  auto* retry = Gtk::make_managed<Gtk::Button>(L10n::pick("重试", "Retry"));
  retry->set_halign(Gtk::Align::CENTER);
  setAccessibleName(*retry, L10n::pick("重试", "Retry"));
  retry->signal_clicked().connect([this] { model_->loadQR(sup_); });
  box->append(*retry);
  card_.append(*box);
}

void PairingView::updateCode() {
  const bool zh = L10n::isChinese();
  if (const auto& code = model_->code()) {
    // The display is worked out from the clock each time rather than by counting ticks, so a late
    // or missed tick causes no drift.
    const CodeDisplay d = codeDisplay(*code, PairingModel::Clock::now(), zh);
    // Written only on a change, because this runs every second and resetting a selectable label
    // can drop the user's selection.
    if (digits_.get_text().raw() != d.digits) digits_.set_text(d.digits);
    digits_.set_opacity(d.opacity);
    if (codeLine_.get_text().raw() != d.line) codeLine_.set_text(d.line);
    codeBox_.set_visible(true);
  } else {
    codeBox_.set_visible(false);
  }
  // Independent of the code above: a failed request can show its error while the earlier code
  // stays visible.
  if (const auto& err = model_->codeError()) {
    codeError_.set_text(*err);
    codeError_.set_visible(true);
  } else {
    codeError_.set_visible(false);
  }
  const char* label = model_->code() ? L10n::pick("换一个", "Get a New Code") : L10n::pick("获取配对码", "Get a Code");
  if (codeButton_.get_label().raw() != label) {
    codeButton_.set_label(label);
    // The accessible name changes together with the label, so both name the same action.
    setAccessibleName(codeButton_, label);
  }
  // Blocks a second request while one is running.
  codeButton_.set_sensitive(!model_->loadingCode());
}

}  // namespace orvane::gtk
