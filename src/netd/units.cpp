/*
 * Builds the text of two systemd units and guards the values that go into unit files. The builders
 * escape the path for the setting it lands in but do not check it, so outside text has to pass
 * check_unit_value or check_unit_word first. Both checks report through refuse, which throws.
 */
#include "netd/units.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"

namespace velmora {

// ListenStream= is not a command line, so only "%" is doubled; a doubled "$" would become part of
// the socket's path.
std::string netd_socket_unit(std::string_view socket_path) {
  return fmt::format(
      "[Unit]\n"
      "Description=velmora privileged network helper socket\n"
      "Before={}\n"
      "\n"
      "[Socket]\n"
      "ListenStream={}\n"
      "SocketMode=0666\n"
      "DirectoryMode=0755\n"
      "RemoveOnStop=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      kNetdServiceUnitName, escape_unit_specifiers(socket_path));
}

// ProtectSystem=full makes /etc read-only for the service, so /etc/resolv.conf has to be listed in
// ReadWritePaths= to stay writable.
std::string netd_service_unit(std::string_view executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=velmora privileged network helper\n"
      "Requires={0}\n"
      "After={0}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={1} netd serve\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "RuntimeDirectory=velmora\n"
      "RuntimeDirectoryMode=0755\n"
      "RuntimeDirectoryPreserve=yes\n"
      "PrivateTmp=yes\n"
      "ProtectSystem=full\n"
      "ProtectHome=read-only\n"
      "ReadWritePaths=/run/velmora -/etc/resolv.conf -/run/systemd/resolve\n",
      kNetdSocketUnitName, escape_unit_command_word(executable));
}

namespace {
std::string double_chars(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (chars.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

[[noreturn]] void refuse(std::string_view text, std::string_view what, std::string_view why) {
  throw Error(fmt::format("{} {} cannot be written into a systemd unit: {}", what,
                          quote_debug(text), why));
}
}  // namespace

std::string escape_unit_specifiers(std::string_view text) { return double_chars(text, "%"); }

std::string escape_unit_command_word(std::string_view text) { return double_chars(text, "%$"); }

// Folds one pair at a time from the left, so "%%%%" gives "%%"; a lone sign or a mixed "%$" stays
// as it is.
std::string unescape_unit_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if ((text[i] == '%' || text[i] == '$') && i + 1 < text.size() && text[i + 1] == text[i]) ++i;
  }
  return out;
}

void check_unit_value(std::string_view text, std::string_view what) {
  // Unsigned, because as signed chars the bytes of UTF-8 text would be negative and count as below
  // 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) refuse(text, what, "it holds a control character");
    if (c == '\\') refuse(text, what, "it holds a backslash");
  }
}

void check_unit_word(std::string_view text, std::string_view what) {
  check_unit_value(text, what);
  if (text.empty()) refuse(text, what, "it is empty");
  for (char c : text) {
    // Tabs and newlines were already refused as control characters, which leaves the space.
    if (c == ' ') refuse(text, what, "it holds a blank");
    if (c == '"' || c == '\'') refuse(text, what, "it holds a quote");
  }
}

}  // namespace velmora
