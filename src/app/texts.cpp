/*
 * Chooses the shell's language and looks its texts up in two catalogues parsed from JSON built
 * into the program. The process-wide override decides the language when set, else the desktop's
 * tag does, taken from the environment once and then kept. A look-up goes from English to French
 * to the key itself, so an unknown key comes back as its own text. Placeholders are filled in
 * afterwards, on a copy of the text found.
 */
#include "app/texts.hpp"

#include <atomic>
#include <cstdlib>

#include "json/tree.hpp"
#include "proto/text.hpp"

namespace app::texts {
namespace embedded {
extern const std::string_view en;
extern const std::string_view fr;
}  // namespace embedded

namespace {

// A language list longer than this is not a language.
constexpr std::size_t kMaxLanguageBytes = 4096;

std::atomic<LanguageOverride> g_override{LanguageOverride::system};

const Catalogue& catalogue(bool english) {
  // Each is parsed on first use only: most runs show no shell text at all.
  if (english) {
    static const Catalogue en = parse_catalogue(embedded::en);
    return en;
  }
  static const Catalogue fr = parse_catalogue(embedded::fr);
  return fr;
}

// The pointer leads into the catalogue, so it holds only as long as that does; the catalogues
// passed here are static.
const std::string* find(const Catalogue& c, std::string_view key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

}  // namespace

void set_shell_language_override(LanguageOverride o) { g_override.store(o); }
LanguageOverride shell_language_override() { return g_override.load(); }

bool lang_is_english(std::string_view tag) {
  tag = proto::text::trim(tag);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The length test comes first because the two index reads after it need two characters.
  if (tag.size() < 2 || lower(tag[0]) != 'e' || lower(tag[1]) != 'n') return false;
  return tag.size() == 2 || tag[2] == '-' || tag[2] == '_';
}

std::string ui_language_from(const std::function<const char*(const char*)>& getenv) {
  std::string_view entry;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (!v || !*v) continue;
    std::string_view value(v);
    // Measured before LANGUAGE is split: an overlong list gives no language even if its first
    // entry is short, and the later variables are not tried.
    if (value.size() > kMaxLanguageBytes) return {};
    // LANGUAGE is a list ("fr_FR:en"); the others name one locale.
    if (name == std::string_view("LANGUAGE")) {
      // For ":en_AU:fr" the start moves to 1 and the next colon is at 6, which leaves the 5
      // characters "en_AU". A list of colons alone leaves nothing, and the next variable is tried.
      std::size_t start = 0;
      while (start < value.size() && value[start] == ':') ++start;
      value = value.substr(start, value.find(':', start) - start);
      if (value.empty()) continue;
    }
    entry = value;
    break;
  }
  // Cut before the comparison below, so that "C.UTF-8" counts as "C". With neither mark present
  // the whole entry stays.
  entry = entry.substr(0, entry.find_first_of(".@"));
  if (entry == "C" || entry == "POSIX") return {};
  std::string tag(entry);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string windows_ui_language() {
  return ui_language_from([](const char* name) { return std::getenv(name); });
}

const std::string& system_ui_language() {
  static const std::string lang = windows_ui_language();
  return lang;
}

bool shell_language_is_english() {
  switch (shell_language_override()) {
    case LanguageOverride::fr: return false;
    case LanguageOverride::en: return true;
    case LanguageOverride::system: break;
  }
  return lang_is_english(system_ui_language());
}

Catalogue parse_catalogue(std::string_view json_text) {
  auto v = json::parse_value(json_text);
  if (!v || !v->is_object()) return {};
  Catalogue out;
  for (const auto& m : v->members()) {
    // One member that is not a string empties the whole catalogue, the good texts before it
    // included.
    if (!m.value.is_string()) return {};
    out.emplace(m.key, m.value.as_string());
  }
  return out;
}

std::string shell_text(bool english, std::string_view key) {
  if (const auto* t = find(catalogue(english), key)) return *t;
  if (english)
    if (const auto* t = find(catalogue(false), key)) return *t;
  return std::string(key);
}

std::string shell_text_with(bool english, std::string_view key, Pairs pairs) {
  std::string text = shell_text(english, key);
  for (const auto& [name, value] : pairs) {
    std::string placeholder;
    placeholder.append("{").append(name).append("}");
    // A view of the text, which must therefore stay unchanged until the result is complete.
    const std::string_view from = text;
    std::string out;
    std::size_t pos = 0;
    // The search goes on behind the placeholder in the old text, so an inserted value is not
    // searched for the same name and "{a}" may stand in its own value without an endless loop.
    for (std::size_t at; (at = from.find(placeholder, pos)) != std::string_view::npos; pos = at + placeholder.size()) {
      out.append(from.substr(pos, at - pos));
      out.append(value);
    }
    out.append(from.substr(pos));
    text = std::move(out);
  }
  return text;
}

std::string shell_text_current(std::string_view key) { return shell_text(shell_language_is_english(), key); }
std::string shell_text_current_with(std::string_view key, Pairs pairs) {
  return shell_text_with(shell_language_is_english(), key, pairs);
}

}  // namespace app::texts
