// The core's events on their way to the page: the window process sends a
// batch as one message whose parameter is the list of texts name, payload,
// name, payload... (a GVariant "as"), and the web process's part of the
// window turns that list into one array of the page's strings. Header only:
// the web process's module (web_extension.cpp) is built apart from the rest
// of the window, and the terminal benchmark takes events the same way.
//
// A terminal's flood brings hundreds of megabytes of such text, so each
// step copies and checks it as few times as it can.
#pragma once

#include <glib.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarnel::shell {

// True when every byte is ASCII and none is zero: such a text is a valid
// GVariant string as it is. Eight bytes a step.
inline bool ascii_without_nul(const std::string& text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    // A byte with its high bit set, or (with none set) a zero byte.
    if ((x & kHigh) || ((x - kOnes) & ~x & kHigh)) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// The texts as one floating "as" value, in order; `texts` is emptied. A
// message's strings are UTF-8: other bytes are replaced (U+FFFD). ASCII
// texts, nearly all of them, are handed over without a copy or a second
// check.
inline GVariant* event_texts_message(std::vector<std::string>& texts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (auto& text : texts) {
    if (ascii_without_nul(text)) {
      auto* kept = new std::string(std::move(text));
      g_variant_builder_add_value(
          &list, g_variant_new_from_data(G_VARIANT_TYPE_STRING, kept->c_str(), kept->size() + 1, TRUE,
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, kept));
    } else if (g_utf8_validate_len(text.data(), text.size(), nullptr)) {
      g_variant_builder_add_value(&list, g_variant_new_string(text.c_str()));
    } else {
      gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      g_variant_builder_add_value(&list, g_variant_new_take_string(valid));
    }
  }
  texts.clear();
  return g_variant_builder_end(&list);
}

// The message's list as a new array of the page's strings. Each string is
// made from the message's own bytes, which the engine decodes as UTF-8 (a
// text that is not becomes an empty string, as GLib's reading of a string
// would give). The engine's way from C strings (jsc_value_new_array_from_strv)
// converts every text to UTF-16 on the way and copies it twice more, and
// GLib's reading of a message's string checks it byte by byte: for a
// terminal's flood, that was most of the web process's work on its events.
inline JSCValue* event_texts_array(JSCContext* js, GVariant* texts) {
  const gsize n = g_variant_n_children(texts);
  GPtrArray* values = g_ptr_array_new_full(static_cast<guint>(n), g_object_unref);
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(texts, i);
    // A string's bytes end with its zero byte.
    const gsize size = g_variant_get_size(child);
    const auto* text = static_cast<const char*>(g_variant_get_data(child));
    const bool whole = text && size > 0 && text[size - 1] == '\0';
    GBytes* bytes = g_bytes_new_static(whole ? text : "", whole ? size - 1 : 0);
    g_ptr_array_add(values, jsc_value_new_string_from_bytes(js, bytes));
    g_bytes_unref(bytes);
    g_variant_unref(child);
  }
  JSCValue* array = jsc_value_new_array_from_garray(js, values);
  g_ptr_array_unref(values);
  return array;
}

}  // namespace tarnel::shell
