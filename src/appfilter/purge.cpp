/*
 * Ownership, once acquired, is kept in `owned` until the function returns, so the names are
 * removed while it is held; a failed check and a live owner both leave them untouched.
 */
#include "appfilter/purge.hpp"

#include "appfilter/filter.hpp"
#include "appfilter/ownership.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace velmora {

bool purge_app_filter() {
  std::optional<FilterOwnership> owned;
  try {
    owned = FilterOwnership::try_acquire();
  } catch (const Error& e) {
    log::debug("velmora::appfilter", "app filter: leftovers not purged: {:#}", e);
    return false;
  }
  if (!owned) {
    log::debug("velmora::appfilter", "app filter: a live tunnel owns the filter; nothing purged");
    return false;
  }
  purge_filter_names();
  return true;
}

}  // namespace velmora
