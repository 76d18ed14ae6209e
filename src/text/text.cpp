/*
 * Holds the process-wide language in one atomic; tr gives English until set_current_lang stores
 * Lang::ru.
 */
#include "text/text.hpp"

#include <atomic>

namespace velmora {

namespace {
std::atomic<Lang> g_lang{Lang::automatic};
}

void set_current_lang(Lang lang) { g_lang.store(lang); }
Lang current_lang() { return g_lang.load(); }

std::string_view tr(std::string_view text) { return tr(current_lang(), text); }

}  // namespace velmora
