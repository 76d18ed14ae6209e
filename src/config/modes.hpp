// The mode words of a run: routing, DNS, IPv6 and the application filter.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace velmora {

// global: everything through the tunnel; local: only selected applications; isolate: a private
// network namespace whose default route is the tunnel.
enum class RoutingMode { global, local, isolate };

enum class DnsMode { override, off };

// automatic is settled by asking the server: on when it has global IPv6, else block.
enum class Ipv6Mode { automatic, on, off, block };

// How the application filter treats the selected cgroups.
enum class AppsMode { off, allow, deny };

// "global", "local", "isolate".
std::string_view to_text(RoutingMode mode);
// "override", "off".
std::string_view to_text(DnsMode mode);
// "auto", "on", "off", "block".
std::string_view to_text(Ipv6Mode mode);
// "off", "allow", "deny".
std::string_view to_text(AppsMode mode);

}  // namespace velmora

// The bare words; a requested field width is ignored.
template <class M>
  requires(std::is_same_v<M, velmora::RoutingMode> || std::is_same_v<M, velmora::DnsMode> ||
           std::is_same_v<M, velmora::Ipv6Mode> || std::is_same_v<M, velmora::AppsMode>)
struct fmt::formatter<M> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(M mode, Ctx& ctx) const {
    auto word = velmora::to_text(mode);
    return std::copy(word.begin(), word.end(), ctx.out());
  }
};
