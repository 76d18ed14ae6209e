// Interface language and the English→Russian text table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/env.hpp"

namespace velmora {

enum class Lang { automatic, en, ru };

// "auto", "en"/"english", "ru"/"russian" after trimming, ASCII case ignored.
std::optional<Lang> parse_lang(std::string_view text);
// The `language` line of ui.toml, or automatic.
Lang load_ui_lang();
// en or ru: the choice itself, or for automatic the locale variables (en when none decides).
// The locale is looked at once per process.
Lang detect_lang(Lang choice);

// The pieces of the above, with their inputs made explicit.
//   ui_toml_path: velmora/ui.toml under XDG_CONFIG_HOME (set, not empty), else
//   .config/velmora/ui.toml under HOME (set), else none.
std::optional<std::string> ui_toml_path(const EnvLookup& env);
Lang load_ui_lang_from(const std::string& path);
Lang parse_ui_toml(std::string_view text);
// LANGUAGE, LC_ALL, LC_MESSAGES, LANG in this order; en when none names ru or en. Not cached.
Lang locale_lang(const EnvLookup& env);

// The process-wide language: written once by main before other threads exist.
void set_current_lang(Lang lang);
Lang current_lang();

// The text to show for an English text in `lang`: the table's Russian text, or `text` itself.
// One final period of `text` is ignored when looking it up. Returns borrowed text (the table's
// or the argument's): never pass a temporary string.
std::string_view tr(Lang lang, std::string_view text);
std::string_view tr(std::string_view text);  // in the current language
// A temporary std::string would die before the returned view: refused at compile time. (Plain
// `std::string&&` overloads would make every call with a literal ambiguous.)
template <class S>
  requires std::is_same_v<std::remove_const_t<S>, std::string>
std::string_view tr(Lang, S&&) = delete;
template <class S>
  requires std::is_same_v<std::remove_const_t<S>, std::string>
std::string_view tr(S&&) = delete;

struct TextEntry {
  std::string_view en;
  std::string_view ru;
};
// Every entry of the table, ordered by key length, then bytes.
std::span<const TextEntry> text_table();

}  // namespace velmora
