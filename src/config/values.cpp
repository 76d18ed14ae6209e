/*
 * Turns text from options, profiles and request lists into modes, ports, addresses and networks,
 * and turns the modes back into words. Word parsers normalise their input and then match it
 * against fixed spellings, so letter case and outer white space do not matter. The option variants
 * check for UTF-8 first and refuse blank input, where their profile counterparts accept it. List
 * parsers cut a text with for_each_piece or take entries already split, then hand each item to
 * parse_net_or or parse_addr_or. The first bad item throws, so a caller gets the whole list or
 * nothing.
 */
#include "config/values.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/strings.hpp"

namespace velmora {

namespace {

// These code points need at most three bytes in UTF-8, which is why space_at_front decodes no
// four-byte sequences. U+200B, the zero-width space, lies just past the 0x2000 range and is not
// trimmed.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Length of a white-space character at the start of `text`, 0 when there is none.
size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  // Two-byte form: U+00A0 is C2 A0, so (0x02 << 6) | 0x20 gives 0xa0 and the result is 2. The size
  // test comes before b(1), which would otherwise read past the end.
  if ((c & 0xe0) == 0xc0 && text.size() >= 2 && (b(1) & 0xc0) == 0x80) {
    char32_t cp = (char32_t{c & 0x1fu} << 6) | (b(1) & 0x3f);
    return is_unicode_space(cp) ? 2 : 0;
  }
  // Three-byte form: U+3000 is E3 80 80, so 0x3 << 12 gives 0x3000 and the result is 3.
  if ((c & 0xf0) == 0xe0 && text.size() >= 3 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
    char32_t cp = (char32_t{c & 0x0fu} << 12) | (char32_t{b(1) & 0x3fu} << 6) | (b(2) & 0x3f);
    return is_unicode_space(cp) ? 3 : 0;
  }
  // Stray continuation bytes and cut-off sequences end up here; 0 makes trim_space stop and keep
  // them.
  return 0;
}

// Length of a white-space character at the end of `text`, 0 when there is none.
size_t space_at_back(std::string_view text) {
  // UTF-8 cannot be decoded backwards directly, so tails of one, two and three bytes are tried.
  // The match must span the whole tail: for " x" the two-byte tail starts with a space of length
  // 1, which is not 2, so nothing is trimmed.
  for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    auto tail = text.substr(text.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

// Calls `emit` for the text between separators, empty pieces included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty piece. `is_separator_at` gets the rest of the text, which
// is not empty, and returns the separator's length in bytes or 0. Pieces are views into `text`.
template <class F>
void for_each_piece(std::string_view text, F&& is_separator_at, auto&& emit) {
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t sep = is_separator_at(text.substr(i));
    if (sep == 0) {
      ++i;
      continue;
    }
    emit(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  emit(text.substr(start));
}

// The results point into `text` and must not outlive it. " a, ,b" gives "a" and "b".
std::vector<std::string_view> split_commas_trimmed(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_piece(
      text, [](std::string_view s) -> size_t { return s.front() == ',' ? 1 : 0; },
      [&](std::string_view piece) {
        piece = trim_space(piece);
        if (!piece.empty()) out.push_back(piece);
      });
  return out;
}

// Does no trimming of its own; callers that want it must trim first.
IpNet parse_net_or(std::string_view text, const std::string& message) {
  auto net = IpNet::parse(text);
  if (!net) throw Error(message);
  return *net;
}

// Unlike parse_net_or, attaches a cause, so the message can name the setting while the cause says
// what was wrong with the address.
IpAddr parse_addr_or(std::string_view text, std::string message) {
  auto addr = IpAddr::parse(text);
  if (!addr) throw Error(std::move(message), Error("invalid IP address syntax"));
  return *addr;
}

// Returns an owned string, so the result does not depend on `text`. Only ASCII letters are
// lowered: " NetNS " becomes "netns".
std::string normalise_word(std::string_view text) { return ascii_lower(trim_space(text)); }

// Runs before normalise_word in the option parsers, so bad bytes get this error and do not end up
// quoted in an "unknown mode" message.
void require_utf8(std::string_view value) {
  if (!is_valid_utf8(value)) throw Error("invalid UTF-8 was detected in the value");
}

// Expects a normalised word; "Global" would give none. An empty word gives none as well, which
// leaves the meaning of blank input to the caller.
std::optional<RoutingMode> routing_word(const std::string& word) {
  if (word == "global") return RoutingMode::global;
  if (word == "local") return RoutingMode::local;
  if (word == "isolate" || word == "netns" || word == "namespace") return RoutingMode::isolate;
  return std::nullopt;
}

std::optional<DnsMode> dns_word(const std::string& word) {
  if (word == "override") return DnsMode::override;
  if (word == "off") return DnsMode::off;
  return std::nullopt;
}

}  // namespace

std::string_view to_text(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::global: return "global";
    case RoutingMode::local: return "local";
    case RoutingMode::isolate: return "isolate";
  }
  // Reached only for a value the switch does not name. Without a default label, compilers can warn
  // when a new enumerator is left out.
  return "isolate";
}

std::string_view to_text(DnsMode mode) { return mode == DnsMode::override ? "override" : "off"; }

// Each word here is one that parse_ipv6_mode reads back to the same mode.
std::string_view to_text(Ipv6Mode mode) {
  switch (mode) {
    case Ipv6Mode::automatic: return "auto";
    case Ipv6Mode::on: return "on";
    case Ipv6Mode::off: return "off";
    case Ipv6Mode::block: return "block";
  }
  return "auto";
}

std::string_view to_text(AppsMode mode) {
  switch (mode) {
    case AppsMode::off: return "off";
    case AppsMode::allow: return "allow";
    case AppsMode::deny: return "deny";
  }
  return "off";
}

// A text of white space alone is emptied by the first loop, and the second then stops at once. The
// result is a view into `text`.
std::string_view trim_space(std::string_view text) {
  while (size_t n = space_at_front(text)) text.remove_prefix(n);
  while (size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

RoutingMode parse_routing_mode(std::string_view text, std::string_view label) {
  auto word = normalise_word(text);
  // Blank has to be handled before routing_word, which knows no empty word and would lead to the
  // error below.
  if (word.empty()) return RoutingMode::isolate;
  if (auto mode = routing_word(word)) return *mode;
  throw Error(fmt::format("{}={}: expected global, local or isolate", label, word));
}

RoutingMode parse_mode_option(std::string_view value) {
  require_utf8(value);
  auto word = normalise_word(value);
  if (auto mode = routing_word(word)) return *mode;
  throw Error(fmt::format("unknown mode {}; expected global, local or isolate", word));
}

// None means only that nothing was set; an unknown word throws, so a typing error is not taken for
// a missing key.
std::optional<DnsMode> parse_dns_mode(std::string_view text) {
  auto word = normalise_word(text);
  if (word.empty()) return std::nullopt;
  if (auto mode = dns_word(word)) return mode;
  throw Error(fmt::format("profile dns_mode={}: unexpected value", word));
}

DnsMode parse_dns_mode_option(std::string_view value) {
  require_utf8(value);
  auto word = normalise_word(value);
  if (auto mode = dns_word(word)) return *mode;
  throw Error(fmt::format("unknown DNS mode {}; expected override or off", word));
}

// Blank has no default here and throws like any unknown word.
AppsMode parse_apps_mode(std::string_view text) {
  auto word = normalise_word(text);
  if (word == "off") return AppsMode::off;
  if (word == "allow") return AppsMode::allow;
  if (word == "deny") return AppsMode::deny;
  throw Error(fmt::format("{}: expected off, allow or deny", word));
}

Ipv6Mode parse_ipv6_mode(std::string_view text, std::string_view label) {
  auto word = normalise_word(text);
  if (word.empty() || word == "auto") return Ipv6Mode::automatic;
  if (word == "on") return Ipv6Mode::on;
  if (word == "off") return Ipv6Mode::off;
  if (word == "block") return Ipv6Mode::block;
  throw Error(fmt::format("{}={}: unexpected value", label, word));
}

uint16_t parse_ssh_port(std::string_view port_text, std::string_view host_text) {
  if (port_text.empty()) throw Error(fmt::format("host {}: port is empty", host_text));
  auto not_a_number = [&](const char* cause) {
    return Error(fmt::format("host {}: port {} is not a number", host_text, port_text),
                 Error(cause));
  };
  std::string_view digits = port_text;
  // Only one sign is dropped: "+22" gives 22, while "++22" fails on the second "+". A lone "+"
  // leaves no digits and is refused next.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw not_a_number("invalid digit found in string");
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw not_a_number("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so `value` is at most 65535 before the next multiplication and
    // 65535 * 10 + 9 fits in 32 bits however long the text is. The first fault met decides the
    // cause: "99999x" is too large before the "x" is seen.
    if (value > 65535) throw not_a_number("number too large to fit in target type");
  }
  // Catches "0", "+0" and "000" alike, since the numeric value is tested.
  if (value == 0) throw Error(fmt::format("host {}: port must be 1..=65535", host_text));
  return static_cast<uint16_t>(value);
}

std::string parse_log_level(std::string_view text) {
  auto word = normalise_word(text);
  for (const char* level : {"off", "error", "warn", "info", "debug", "trace"})
    if (word == level) return word;
  throw Error(fmt::format(
      "unknown log level {}; expected off, error, warn, info, debug or trace", text));
}

// Copies the trimmed part, so the result may outlive `text`.
std::optional<std::string> non_blank(std::string_view text) {
  auto t = trim_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<IpAddr> parse_dns_server_list(std::string_view text) {
  std::vector<std::string_view> items;
  for_each_piece(
      text,
      [](std::string_view s) -> size_t { return s.front() == ',' ? 1 : space_at_front(s); },
      [&](std::string_view piece) {
        if (!piece.empty()) items.push_back(piece);
      });
  std::vector<IpAddr> out;
  for (auto item : items)
    out.push_back(parse_addr_or(item, fmt::format("dns_server: bad IP {}", item)));
  return out;
}

std::vector<IpNet> parse_exclude_routes_option(std::string_view text) {
  std::vector<IpNet> out;
  for (auto item : split_commas_trimmed(text))
    out.push_back(parse_net_or(item, fmt::format("--exclude-routes: bad CIDR {}", item)));
  return out;
}

// Copies each view into a string, so the list does not depend on `text`.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (auto item : split_commas_trimmed(text)) out.emplace_back(item);
  return out;
}

// Entries are neither trimmed nor skipped when empty, so a blank entry goes to the parser like any
// other.
std::vector<IpNet> parse_network_list(const std::vector<std::string>& entries,
                                      std::string_view label) {
  std::vector<IpNet> out;
  for (const auto& entry : entries)
    out.push_back(parse_net_or(entry, fmt::format("{}: bad CIDR {}", label, entry)));
  return out;
}

std::vector<IpNet> parse_route_entries(const std::vector<std::string>& entries) {
  std::vector<IpNet> out;
  for (const auto& entry : entries)
    out.push_back(parse_net_or(entry, fmt::format("routes: {}", entry)));
  return out;
}

std::vector<IpNet> parse_exclude_route_entries(const std::vector<std::string>& entries) {
  std::vector<IpNet> out;
  for (const auto& entry : entries)
    out.push_back(parse_net_or(entry, fmt::format("exclude_routes: {}", entry)));
  return out;
}

std::vector<IpAddr> parse_dns_entries(const std::vector<std::string>& entries) {
  std::vector<IpAddr> out;
  for (const auto& entry : entries)
    out.push_back(parse_addr_or(entry, fmt::format("DNS server {}", entry)));
  return out;
}

// Differs from parse_dns_entries only in the message, which leaves out the entry.
std::vector<IpAddr> parse_holder_dns_entries(const std::vector<std::string>& entries) {
  std::vector<IpAddr> out;
  for (const auto& entry : entries) out.push_back(parse_addr_or(entry, "DNS server"));
  return out;
}

void check_route_lists(const std::vector<IpNet>& routes,
                       const std::vector<IpNet>& exclude_routes) {
  if (exclude_routes.empty()) return;
  // All exclusions are checked for prefix length 0 before any comparison, so this error comes
  // first when a list breaks both rules.
  for (const auto& ex : exclude_routes)
    if (ex.prefix() == 0)
      throw Error(fmt::format("exclude_routes cannot contain the default route {}", ex));
  for (const auto& route : routes)
    for (const auto& ex : exclude_routes)
      if (route == ex)
        throw Error(fmt::format("{} appears in both routes and exclude_routes", route));
}

}  // namespace velmora
