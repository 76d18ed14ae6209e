#include "netd/install.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/strings.hpp"
#include "netd/paths.hpp"
#include "netd/protocol.hpp"

namespace velmora {

namespace {
[[noreturn]] void not_available(std::string_view what) {
  throw Error(fmt::format("{} is not available in this build", what));
}
}  // namespace

bool netd_installed_current() {
  auto text = try_read_file(netd_paths().version_file);
  return text && trim(*text) == kNetdVersion;
}

void ensure_netd_installed() {
  if (netd_installed_current()) return;
  throw Error(fmt::format("velmora-netd {} is not installed (see {}); run 'sudo velmora netd "
                          "install'",
                          kNetdVersion, netd_paths().version_file));
}

void update_netd() { not_available("updating velmora-netd"); }

void install_netd(const std::optional<std::string>&) { not_available("netd install"); }

void uninstall_netd() { not_available("netd uninstall"); }

}  // namespace velmora
