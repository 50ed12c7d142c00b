/*
 * Checks three rules about what a producer is given: two carrier bindings are equal only if all
 * six fields are, revoking a frozen manifest is final and may be repeated, and a producer context
 * shares its manifest instead of keeping a copy. Two small builders supply matching values, and
 * the tests change them.
 */
#include "core/broker/producer_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/qualified_frozen_manifest.h"

namespace morve {
namespace {

const Uuid kOperation = *Uuid::parse("3a5c7e91-2b4d-4f68-9a0c-1e3f5a7b9c2d");

V2CarrierOperationBinding carrierBinding() {
  return V2CarrierOperationBinding{
      .operationUUID = kOperation,
      .brokerSessionUUID = *Uuid::parse("8d6f4b2a-0e1c-4a3b-9c5d-7e9f1a2b3c4d"),
      .targetDigest = std::string(64, 'a'),
      .targetGeneration = std::string(64, 'b'),
      .profileDigest = std::string(64, 'c'),
      .manifestDigest = std::string(64, 'd'),
  };
}

// The operation and the manifest digest ('d') agree with carrierBinding(). The 3 is the journal
// anchor sequence that the revocation test reads back.
std::shared_ptr<V2BrokerQualifiedFrozenManifest> qualifiedManifest() {
  V2FrozenManifestInspection inspection;
  inspection.operation = kOperation;
  inspection.digest = std::string(64, 'd');
  V2NativeSourceVolumeAnchor sourceAnchor;
  sourceAnchor.operation = kOperation;
  sourceAnchor.digest = std::string(64, '5');
  return std::make_shared<V2BrokerQualifiedFrozenManifest>(
      inspection, sourceAnchor, Uuid::random(), Uuid::random(), std::string(64, '6'), 3, true);
}

TEST(CarrierOperationBindingTest, DiffersWhenAnyOfItsSixFieldsDiffers) {
  // One change per field, of different kinds: another UUID, another letter case, an added
  // character, an emptied text. Equality must therefore compare the exact text.
  const std::function<void(V2CarrierOperationBinding&)> changes[] = {
      [](V2CarrierOperationBinding& b) { b.operationUUID = Uuid::random(); },
      [](V2CarrierOperationBinding& b) { b.brokerSessionUUID = Uuid::random(); },
      [](V2CarrierOperationBinding& b) { b.targetDigest = std::string(64, 'A'); },
      [](V2CarrierOperationBinding& b) { b.targetGeneration += "x"; },
      [](V2CarrierOperationBinding& b) { b.profileDigest.clear(); },
      [](V2CarrierOperationBinding& b) { b.manifestDigest = std::string(64, 'e'); },
  };
  // Without this, the inequalities below would prove nothing, since a comparison that always says
  // "different" would pass them.
  EXPECT_EQ(carrierBinding(), carrierBinding());
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    V2CarrierOperationBinding changed = carrierBinding();
    changes[i](changed);
    EXPECT_NE(changed, carrierBinding()) << "field " << i;
  }
}

TEST(QualifiedFrozenManifestTest, RevocationIsFinalAndRepeatable) {
  const auto manifest = qualifiedManifest();
  EXPECT_FALSE(manifest->revoked());
  manifest->revoke();
  manifest->revoke();
  EXPECT_TRUE(manifest->revoked());
  // Revocation only sets the mark: the inspected facts and the anchor sequence stay readable.
  EXPECT_EQ(manifest->inspection().operation, kOperation);
  EXPECT_EQ(manifest->journalAnchorSequence(), 3u);
}

TEST(ProducerContextTest, SeesARevocationMadeAfterItWasIssued) {
  const auto manifest = qualifiedManifest();
  const V2BrokerProducerContext context{
      .binding = carrierBinding(),
      .brokerBinding = {},
      .source = {},
      .sourceShareDigest = std::string(64, '7'),
      .coordinatorNonce = manifest->coordinatorNonce(),
      .journalDigest = std::string(64, '8'),
      .journalSequence = 9,
      .qualifiedManifest = manifest,
  };
  // Copied before the revocation. Copying the context copies the shared pointer, so both contexts
  // see the change made through the original handle.
  const V2BrokerProducerContext copy = context;
  ASSERT_FALSE(context.qualifiedManifest->revoked());
  manifest->revoke();
  EXPECT_TRUE(context.qualifiedManifest->revoked());
  EXPECT_TRUE(copy.qualifiedManifest->revoked());
}

}  // namespace
}  // namespace morve
