// Text helpers for what ssh prints: its output is bytes, shown to users as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velmora::ssh_text {

// The bytes as UTF-8, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 with ASCII white space removed at both ends.
std::string lossy_trimmed(std::string_view bytes);

}  // namespace velmora::ssh_text
