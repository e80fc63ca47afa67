#include "app/gtk/secretfield.hpp"

#include <gtk/gtk.h>

namespace orvane::gtk {
namespace {

struct MaskedBuffer {
  GtkEntryBuffer parent;
  GString* mask;
};
struct MaskedBufferClass {
  GtkEntryBufferClass parent;
};

GType masked_buffer_get_type();
G_DEFINE_TYPE(MaskedBuffer, masked_buffer, GTK_TYPE_ENTRY_BUFFER)

const char* realText(GtkEntryBuffer* b, gsize* bytes) {
  return GTK_ENTRY_BUFFER_CLASS(masked_buffer_parent_class)->get_text(b, bytes);
}

// Everything that asks the buffer (the accessible text among them) gets the mask; the
// entry shows hidden characters by count, so the field looks and edits the same.
const char* maskedText(GtkEntryBuffer* b, gsize* bytes) {
  auto* self = reinterpret_cast<MaskedBuffer*>(b);
  const guint n = gtk_entry_buffer_get_length(b);
  g_string_truncate(self->mask, 0);
  for (guint i = 0; i < n; ++i) g_string_append(self->mask, "\u2022");
  if (bytes) *bytes = self->mask->len;
  return self->mask->str;
}

void masked_buffer_finalize(GObject* o) {
  auto* self = reinterpret_cast<MaskedBuffer*>(o);
  // The real text leaves memory with the buffer, not with the allocator's next reuse.
  gsize bytes = 0;
  if (const char* t = realText(GTK_ENTRY_BUFFER(o), &bytes); t && bytes) explicit_bzero(const_cast<char*>(t), bytes);
  g_string_free(self->mask, TRUE);
  G_OBJECT_CLASS(masked_buffer_parent_class)->finalize(o);
}

void masked_buffer_class_init(MaskedBufferClass* k) {
  GTK_ENTRY_BUFFER_CLASS(k)->get_text = maskedText;
  G_OBJECT_CLASS(k)->finalize = masked_buffer_finalize;
}

void masked_buffer_init(MaskedBuffer* self) { self->mask = g_string_new(""); }

GtkText* textOf(Gtk::PasswordEntry& field) {
  GtkEditable* inner = gtk_editable_get_delegate(GTK_EDITABLE(field.gobj()));
  return inner && GTK_IS_TEXT(inner) ? GTK_TEXT(inner) : nullptr;
}

}  // namespace

void keepSecretFromAccessibility(Gtk::PasswordEntry& field) {
  GtkText* text = textOf(field);
  if (!text) return;
  auto* buffer = GTK_ENTRY_BUFFER(g_object_new(masked_buffer_get_type(), nullptr));
  gtk_text_set_buffer(text, buffer);
  g_object_unref(buffer);
}

std::string secretText(Gtk::PasswordEntry& field) {
  GtkText* text = textOf(field);
  if (!text) return field.get_text();
  GtkEntryBuffer* buffer = gtk_text_get_buffer(text);
  if (!G_TYPE_CHECK_INSTANCE_TYPE(buffer, masked_buffer_get_type())) return field.get_text();
  gsize bytes = 0;
  const char* t = realText(buffer, &bytes);
  return t ? std::string(t, bytes) : std::string();
}

}  // namespace orvane::gtk
