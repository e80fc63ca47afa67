// A password field whose text no other program on the session's accessibility bus can read.
// The toolkit's accessible text of an entry reads its buffer, hidden characters or not; the
// buffer here answers with one "•" per character, and only the app reads the real text.
#pragma once

#include <gtkmm/passwordentry.h>

#include <string>

namespace orvane::gtk {

// Gives the field its masking buffer; call once, before any text is set.
void keepSecretFromAccessibility(Gtk::PasswordEntry& field);
// The text as typed (the field's get_text gives the mask).
std::string secretText(Gtk::PasswordEntry& field);

}  // namespace orvane::gtk
