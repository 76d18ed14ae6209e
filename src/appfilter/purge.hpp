// Removal of whatever a crashed application filter left on the host (its nftables table, policy
// rules and routing tables). `down` and the root `up` flow call it before they start.
#pragma once

namespace velmora {

// Never fails; what cannot be removed is logged.
void purge_app_filter();

}  // namespace velmora
