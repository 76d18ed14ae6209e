// Whole-file reads for small configuration, record and system files.
#pragma once

#include <optional>
#include <string>

namespace velmora {

// The whole content of the file, or none when it cannot be opened or read (a folder included).
std::optional<std::string> try_read_file(const std::string& path);

// The whole content of the file. Failure: the operating-system error alone (callers name the
// file in their own context text).
std::string read_file(const std::string& path);

// read_file, and the content must be valid UTF-8: Error "stream did not contain valid UTF-8".
std::string read_utf8_file(const std::string& path);

// The whole file, or none when it does not exist. Other failures: Error "read {path}".
std::optional<std::string> read_file_if_exists(const std::string& path);

}  // namespace velmora
