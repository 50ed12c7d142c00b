// The fourteen gates a live write must pass before it is declared a success:
// thirteen proven by receipts, in this order and from these roles, and the
// finalization of the journal itself. The pinned digest identifies this
// schema in every journal that records a live success.
#pragma once

#include <array>
#include <string_view>

namespace morve {

struct V2LiveGate {
  std::string_view name;
  std::string_view role;

  bool operator==(const V2LiveGate&) const = default;
};

namespace V2CompleteGateSchema {

// Written into the gates row as "gate_schema_sha256", mixed into the gate set
// digest and required by the replay. It is the SHA-256 of the schema's
// canonical description (gates with their ordinals, the terminal gate, and
// "schema" "morve_live_gate_schema_v1"); a test recomputes it, so changing a
// gate without changing this value fails the build's tests.
inline constexpr std::string_view sourceSHA256 =
    "e9738601851591cc3c7659dc634d29e2006a55ba4b43b1df179acd4d647b750d";

// The thirteen receipt-proven gates; a gate's ordinal is its position from 1.
inline constexpr std::array<V2LiveGate, 13> nonterminal = {{
    {"target_identity_valid", "BROKER"},
    {"source_manifest_stable", "SOURCE_GUARD"},
    {"guest_operation_success", "WRITER"},
    {"copy_success", "WRITER"},
    {"source_destination_inventory_match", "VERIFIER"},
    {"physical_destination_sha", "VERIFIER"},
    {"filesystem_e2fsck", "VERIFIER"},
    {"source_after_consistency", "SOURCE_GUARD"},
    {"guest_clean_unmount", "WRITER"},
    {"source_share_unmount", "WRITER"},
    {"vm_termination", "BROKER"},
    {"fd_da_release", "BROKER"},
    {"host_return_observed", "HOST_OBSERVER"},
}};

// Passed by writing the closing rows; it has no receipt.
inline constexpr V2LiveGate terminal = {"journal_finalization", "FINALIZER"};

}  // namespace V2CompleteGateSchema

}  // namespace morve
