#include "apps/run_slice.hpp"

#include "common/error.hpp"

namespace velmora {

int launch_in_slice(const std::vector<std::string>&, const State&) {
  throw Error("application launch into the velmora slice is not available in this build");
}

}  // namespace velmora
