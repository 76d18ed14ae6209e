// Whole-file reads for small configuration and system files.
#pragma once

#include <optional>
#include <string>

namespace velmora {

// The whole content of the file, or none when it cannot be opened or read (a folder included).
std::optional<std::string> try_read_file(const std::string& path);

}  // namespace velmora
