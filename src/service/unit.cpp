#include "service/unit.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/private_files.hpp"
#include "common/strings.hpp"
#include "config/app_selection.hpp"
#include "netd/units.hpp"

namespace velmora {

// Different names can share a stem: "a b" and "-a-b-" both give "a-b". When only dashes or only
// dots are left, the stem is "profile". The dots are tested after the dashes are cut off, so
// "-..-" is caught as well.
std::string service_unit_stem(std::string_view name) {
  std::string mapped = map_unit_name_chars(name);
  size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "profile";
  size_t last = mapped.find_last_not_of('-');
  std::string stem = mapped.substr(first, last - first + 1);
  if (stem.find_first_not_of('.') == std::string::npos) return "profile";
  return stem;
}

std::string service_unit_name(std::string_view stem) { return fmt::format("velmora-{}.service", stem); }

std::string checked_service_unit(std::string_view profile_name) {
  // The raw name is checked first, because the mapping could hide characters that the Description=
  // line must not get.
  check_unit_value(profile_name, "profile name");
  std::string stem = service_unit_stem(profile_name);
  std::string unit = service_unit_name(stem);
  if (unit == kNetdServiceUnitName)
    throw Error(fmt::format(
        "profile {} would be installed as {}, the unit of the daemon velmora-netd; rename the profile",
        quote_debug(profile_name), unit));
  return unit;
}

std::string service_unit_text(const ServiceUnit& unit) {
  // The name fills the rest of the Description= line and may contain blanks. The path and the user
  // must each be a single word, because split_words later cuts the command line at white space and
  // knows no quotes.
  check_unit_value(unit.profile_name, "profile name");
  check_unit_word(unit.profile_copy, "profile path");
  check_unit_word(unit.user, "user name");
  // ProtectSystem=full makes /etc read-only for the service, so ReadWritePaths= opens the resolver
  // file again; the leading '-' lets systemd skip a path that does not exist. The arguments follow
  // the order of the placeholders: name, executable, profile copy, user.
  return fmt::format(
      "[Unit]\n"
      "Description=velmora profile {}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} up --profile-file {} --run-as {}\n"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "KillSignal=SIGTERM\n"
      "TimeoutStopSec=20\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "ProtectSystem=full\n"
      "ProtectHome=read-only\n"
      "ReadWritePaths=-/run/velmora -/etc/resolv.conf -/run/systemd/resolve\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      escape_unit_specifiers(unit.profile_name), escape_unit_command_word(kServiceExecutable),
      escape_unit_command_word(unit.profile_copy), escape_unit_command_word(unit.user));
}

bool is_profile_service_unit(std::string_view name) {
  constexpr std::string_view prefix = "velmora-", suffix = ".service";
  // The daemon's unit is excluded by its full name, so list and update-all do not treat it as a
  // profile service.
  return name.size() >= 8 && name.substr(0, prefix.size()) == prefix && name.size() >= suffix.size() &&
         name.substr(name.size() - suffix.size()) == suffix && name != kNetdServiceUnitName;
}

namespace {

// The length of the white-space character at the start of `text`, 0 when it is none (ASCII and
// the other Unicode white space).
size_t space_length(std::string_view text) {
  static constexpr std::string_view wide[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  if (text.empty()) return 0;
  char c = text[0];
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : wide)
    if (text.substr(0, w.size()) == w) return w.size();
  return 0;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    // Testing at every byte is sound for valid UTF-8, because the wide spaces start with lead
    // bytes that do not occur inside another character. A run of spaces yields no empty words.
    if (size_t n = space_length(text.substr(i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      i += n;
    } else {
      word += text[i++];
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The text after `prefix` on the first line that begins with it, none when no line does.
std::optional<std::string_view> setting(std::string_view text, std::string_view prefix) {
  for (std::string_view line : lines_of(text)) {
    if (line.substr(0, prefix.size()) == prefix) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// The file name of `path` without its last extension.
std::string file_stem(std::string_view path) {
  std::string name = file_name(path);
  // Without this test ".." would be cut to ".".
  if (name == "." || name == "..") return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// "%%" back to "%": Description= escapes specifiers only.
std::string unescape_specifiers(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second of a pair, so "100%%" gives "100%" and "%%%%" gives "%%". A single '%'
    // stays.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> word_after(std::string_view text, std::string_view key) {
  std::vector<std::string> words = split_words(text);
  // Only the first match counts; a key that is the last word has no value.
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == key) return i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
  return std::nullopt;
}

InstalledService parse_installed_unit(std::string unit, std::string_view text) {
  InstalledService s;
  s.unit = std::move(unit);
  // Without this line both lookups below find nothing, so the profile is empty and the user is
  // "-".
  std::string exec(setting(text, "ExecStart=").value_or(""));
  s.profile = unescape_unit_value(word_after(exec, "--profile-file").value_or(""));
  s.user = unescape_unit_value(word_after(exec, "--run-as").value_or("-"));
  std::string stem = s.profile.empty() ? std::string() : file_stem(s.profile);
  // The name falls back from the file stem to the whole path and then to "-", so the table has no
  // empty cell there. For "--profile-file /etc/velmora/profiles/a-b.toml" it is "a-b".
  s.name = !stem.empty() && is_valid_utf8(stem) ? stem : s.profile;
  if (s.name.empty()) s.name.assign(1, '-');  // (not = "-": a false -Wrestrict of g++ 12)
  // Left unset for a foreign description, which tells callers that the original profile name is
  // unknown.
  if (auto description = setting(text, "Description=velmora profile "))
    s.described = unescape_specifiers(*description);
  return s;
}

std::string service_table_row(std::string_view unit, std::string_view profile, std::string_view user,
                              std::string_view enabled, std::string_view active) {
  // The widths are minimums: a longer unit name is not cut but pushes the other columns to the
  // right.
  return fmt::format("{:<36} {:<18} {:<12} {:<9} {}\n", unit, profile, user, enabled, active);
}

}  // namespace velmora
