/*
 * Recomputes the digest pinned in the gate schema from the gate tables and compares those tables
 * with a literal copy. The two checks cover each other: a gate edited without a new digest fails
 * the first, and one edited together with its digest still fails the second. A wanted schema
 * change therefore touches the tables, the digest and the list here.
 */
#include "core/broker/live_gate_schema.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/canonical_json.h"
#include "platform/crypto.h"

namespace morve {
namespace {

// The schema's canonical description, from which the pinned digest was
// computed once.
std::string canonicalDescription() {
  Json gates = Json::array();
  // Ordinals count from 1 in table order and are hashed with the names, so swapping two gates
  // changes the digest even though no name or role did.
  int ordinal = 1;
  for (const V2LiveGate& gate : V2CompleteGateSchema::nonterminal) {
    gates.push_back({{"ordinal", ordinal++}, {"name", gate.name}, {"role", gate.role}});
  }
  const Json description = {
      {"schema", "morve_live_gate_schema_v1"},
      {"nonterminal", gates},
      {"terminal",
       {{"name", V2CompleteGateSchema::terminal.name},
        {"role", V2CompleteGateSchema::terminal.role}}},
  };
  return canonicalJson(description, CanonicalForm::escapedSlash);
}

TEST(LiveGateSchemaTest, PinnedDigestIsTheDigestOfTheSchema) {
  EXPECT_TRUE(isLowerHexDigest(V2CompleteGateSchema::sourceSHA256));
  EXPECT_EQ(sha256Hex(canonicalDescription()), V2CompleteGateSchema::sourceSHA256);
}

TEST(LiveGateSchemaTest, HoldsThirteenUniqueGatesInOrderAndTheTerminalGate) {
  const V2LiveGate expected[] = {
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
  };
  // Asserted, not expected, because the loop below indexes both lists with one counter.
  ASSERT_EQ(V2CompleteGateSchema::nonterminal.size(), std::size(expected));
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(V2CompleteGateSchema::nonterminal[i], expected[i]) << "ordinal " << i + 1;
    names.insert(V2CompleteGateSchema::nonterminal[i].name);
  }
  // A name used twice would collapse in the set and leave fewer than 13.
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(V2CompleteGateSchema::terminal, (V2LiveGate{"journal_finalization", "FINALIZER"}));
}

}  // namespace
}  // namespace morve
