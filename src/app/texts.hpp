#pragma once
// The shell's own texts (notices, questions, a dialog title, the browser
// check's answer), in English and French, built into the program from
// texts/shell_texts.json. They follow the shell language: the user's choice
// when there is one, else the desktop's language.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace app::texts {

enum class LanguageOverride : std::uint8_t { system = 0, fr = 1, en = 2 };

// Process-wide and atomic; read again for every text.
void set_shell_language_override(LanguageOverride o);
LanguageOverride shell_language_override();

// English when the tag, trimmed and lower-cased, is "en" or begins with "en-"
// or "en_"; French otherwise, an empty tag included.
bool lang_is_english(std::string_view tag);

// The desktop's display language as a tag ("fr-FR"), empty when none is set:
// the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG, with the
// codeset and modifier dropped; "C" and "POSIX" name no language.
std::string windows_ui_language();
// The same over a given environment look-up (null: not set).
std::string ui_language_from(const std::function<const char*(const char*)>& getenv);
// windows_ui_language(), read once on first use.
const std::string& system_ui_language();

bool shell_language_is_english();

using Catalogue = std::map<std::string, std::string, std::less<>>;
// An object of texts; anything else gives an empty catalogue.
Catalogue parse_catalogue(std::string_view json_text);

using Pairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The key's text in the language, else the French text, else the key.
std::string shell_text(bool english, std::string_view key);
// The same with each "{name}" replaced by its value, pair by pair in order.
std::string shell_text_with(bool english, std::string_view key, Pairs pairs);
std::string shell_text_current(std::string_view key);
std::string shell_text_current_with(std::string_view key, Pairs pairs);

// The program file's name, as the texts that mention it write it.
inline constexpr std::string_view kProgramFileName = BRINDLE_PROGRAM_FILE_NAME;

}  // namespace app::texts
