#include "config/profile.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/error.hpp"
#include "common/file.hpp"

namespace velmora {

namespace {

struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

Pos pos_of(const toml::source_region& region) { return {region.begin.line, region.begin.column}; }

[[noreturn]] void fail_at(Pos pos, std::string what) {
  throw Error(fmt::format("{} at line {} column {}", what, pos.line, pos.column));
}

// The article is part of the text because it goes straight after "found" in the wrong_type
// message.
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a value";
  }
}

// Being noreturn, it lets the readers end on this call without returning a value.
[[noreturn]] void wrong_type(std::string_view key, const toml::node& node, std::string_view want) {
  fail_at(pos_of(node.source()),
          fmt::format("invalid type for key `{}`: expected {}, found {}", key, want,
                      type_name(node)));
}

std::string read_string(std::string_view key, const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  wrong_type(key, node, "a string");
}

std::vector<std::string> read_list(std::string_view key, const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) wrong_type(key, node, "an array of strings");
  std::vector<std::string> out;
  // An empty array gives an empty list. The first element that is not a string ends the read, and
  // the error gives the position of that element, not of the array.
  for (const auto& element : *array) {
    const auto* s = element.as_string();
    if (!s) wrong_type(key, element, "a string");
    out.push_back(s->get());
  }
  return out;
}

// TOML integers are signed 64-bit, so the range is tested on the int64_t before narrowing; a bare
// cast would wrap silently. With U = uint16_t, 65535 passes, while 70000 throws "70000 is out of
// range 0..=65535". U must be narrower than 64 bits, or its maximum would not fit the int64_t
// comparison.
template <class U>
U read_unsigned(std::string_view key, const toml::node& node) {
  const auto* i = node.as_integer();
  if (!i) wrong_type(key, node, "an integer");
  int64_t v = i->get();
  constexpr auto max = std::numeric_limits<U>::max();
  if (v < 0 || v > static_cast<int64_t>(max))
    fail_at(pos_of(node.source()),
            fmt::format("invalid value for key `{}`: {} is out of range 0..={}", key, v, max));
  return static_cast<U>(v);
}

bool read_bool(std::string_view key, const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  wrong_type(key, node, "a boolean");
}

// The setters are lambdas without captures, which convert to plain function pointers; that is what
// allows kFields to be constexpr.
struct Field {
  std::string_view key;
  void (*set)(Profile&, std::string_view, const toml::node&);
};

// #f makes the key from the member name, so the two cannot drift apart, and renaming a Profile
// member also renames the key users must write. The assignment serves plain and optional members
// alike; an optional one becomes set even by an empty string.
#define TEXT(f) {#f, [](Profile& p, std::string_view k, const toml::node& n) { p.f = read_string(k, n); }}
#define LIST(f) {#f, [](Profile& p, std::string_view k, const toml::node& n) { p.f = read_list(k, n); }}
#define BOOL(f) {#f, [](Profile& p, std::string_view k, const toml::node& n) { p.f = read_bool(k, n); }}
#define UINT(f, T) \
  {#f, [](Profile& p, std::string_view k, const toml::node& n) { p.f = read_unsigned<T>(k, n); }}

// The keys in declaration order: the order the unknown-key message lists them in.
constexpr Field kFields[] = {
    TEXT(host),         TEXT(identity_file), TEXT(password_file),
    TEXT(ssh_bin),      LIST(ssh_args),      TEXT(socks),
    TEXT(mode),         LIST(routes),        LIST(exclude_routes),
    LIST(exclude_apps), LIST(include_apps),  TEXT(tun_name),
    TEXT(tun_addr),     TEXT(tun_addr6),     UINT(mtu, uint16_t),
    TEXT(ipv6),         TEXT(dns_mode),      TEXT(dns_server),
    BOOL(udp),          UINT(udp_channels, uint8_t), BOOL(udp_separate_connection),
    TEXT(helper_bin),   TEXT(helper_path),   TEXT(state_dir),
    TEXT(log),
};

#undef TEXT
#undef LIST
#undef BOOL
#undef UINT

std::string accepted_keys() {
  std::string out;
  for (const auto& f : kFields) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", f.key);
  return out;
}

}  // namespace

Profile default_profile() { return Profile{}; }

Profile parse_profile_text(std::string_view text, std::string_view source) {
  return with_context("parse TOML profile", [&] {
    toml::table table;
    try {
      table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
      fail_at(pos_of(e.source()), std::string(e.description()));
    }

    // The table is ordered by key; faults are reported in document order.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      Pos pa = pos_of(a.first->source()), pb = pos_of(b.first->source());
      return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });

    Profile profile = default_profile();
    for (const auto& [key, node] : entries) {
      auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                [name = key](const Field& f) { return f.key == name->str(); });
      if (field == std::end(kFields))
        fail_at(pos_of(key->source()), fmt::format("unknown field `{}`, expected one of {}",
                                                   key->str(), accepted_keys()));
      field->set(profile, field->key, *node);
    }
    return profile;
  });
}

Profile load_profile_file(const std::string& path) {
  std::string text = with_context("read profile " + path, [&] { return read_utf8_file(path); });
  return with_context("parse profile " + path, [&] { return parse_profile_text(text, path); });
}

}  // namespace velmora
