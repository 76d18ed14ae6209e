// Removal of whatever a crashed application filter left in this network namespace (its nftables
// table, policy rules and routing tables, of either mode). `down` and the root `up` flow call it
// before they start. A filter whose tunnel still lives is left alone: its names are held
// (appfilter/ownership.hpp), so a second tunnel or the `down` of another instance never takes
// them away.
#pragma once

namespace velmora {

// Never fails; returns whether it purged (false while a live tunnel owns the filter, or when
// the ownership cannot be checked).
bool purge_app_filter();

}  // namespace velmora
