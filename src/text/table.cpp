// Placeholder until the language module lands.
#include "text/text.hpp"

namespace velmora {
std::optional<Lang> parse_lang(std::string_view) { return std::nullopt; }
Lang load_ui_lang() { return Lang::automatic; }
Lang detect_lang(Lang choice) { return choice == Lang::ru ? Lang::ru : Lang::en; }
std::string_view tr(Lang, std::string_view text) { return text; }
}  // namespace velmora
