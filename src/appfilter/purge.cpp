#include "appfilter/purge.hpp"

namespace velmora {

// The application filter installs nothing yet, so nothing can be left behind.
void purge_app_filter() {}

}  // namespace velmora
