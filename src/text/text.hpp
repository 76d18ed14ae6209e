// Interface language and the English→Russian text table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class Lang { automatic, en, ru };

// "auto", "en"/"english", "ru"/"russian" after trimming, ASCII case ignored.
std::optional<Lang> parse_lang(std::string_view text);
// The `language` line of ui.toml, or automatic.
Lang load_ui_lang();
// en or ru: the choice itself, or for automatic the locale variables (en when none decides).
Lang detect_lang(Lang choice);

// The process-wide language: written once by main before other threads exist.
void set_current_lang(Lang lang);
Lang current_lang();

// The text to show for an English text in `lang`: the table's Russian text, or `text` itself.
// Returns borrowed text (the table's or the argument's): never pass a temporary string.
std::string_view tr(Lang lang, std::string_view text);
std::string_view tr(std::string_view text);  // in the current language
std::string_view tr(Lang, std::string&&) = delete;
std::string_view tr(std::string&&) = delete;

}  // namespace velmora
