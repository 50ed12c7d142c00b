/*
 * Hands one byte string to each reader in turn and discards what they return, so the only outcome
 * that counts is an exception or crash that gets out. Calls that may refuse are wrapped one by one
 * in a guard, which lets the later readers still see an input that an earlier one refused. The
 * identity arguments and the counterpart documents come from the shared transcript fixtures and
 * stay the same for every input.
 */
#include "fuzz/carrier-transcript/carrier_transcript_fuzz.h"

#include "core/protocol/probe_result.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/rendezvous/guest_transcript.h"
#include "core/rendezvous/console_progress_reader.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "platform/canonical_json.h"

namespace morve::fuzz {

namespace {

namespace fx = transcript_fixture;

// Runs `parse`, swallowing only the refusals the readers are specified to
// give.
template <typename Parse>
void refusalAllowed(Parse parse) {
  try {
    parse();
  } catch (const V2GuestTranscriptError&) {
  } catch (const V2DetailedVerifierError&) {
  } catch (const CanonicalJsonError&) {
  }
}

}  // namespace

void carrierTranscriptInput(ByteView data) {
  const Uuid& operation = fx::operation();
  const std::string serial = fx::serial();
  const std::string& profile = fx::profileDigest;
  const std::string& manifest = fx::manifestDigest;
  // Built on the first call and only read afterwards, so no input can influence the next one.
  static const Bytes metadataPlan = fx::bytes(fx::frozenManifest(4));
  static const Bytes frozen = fx::bytes(fx::frozenManifest(3));
  static const Bytes writerPass = fx::bytes(fx::join(fx::writerLines()));
  static const Bytes verifierPass = fx::bytes(fx::join(fx::detailedVerifierLines()));
  static const std::vector<std::string> features =
      V2BrokerPinnedVerifierProfile::features("PROFILE_7_FEATURE", profile);

  refusalAllowed([&] { V2GuestTranscriptParser::writerDigest(data, operation, serial, profile, manifest); });
  refusalAllowed(
      [&] { V2GuestTranscriptParser::cancelledWriterDigest(data, operation, serial, profile, manifest); });
  refusalAllowed([&] { V2GuestTranscriptParser::verifierDigest(data, operation, serial, profile, manifest); });
  for (const char* role : {"write", "verify"}) {
    // The guard sits inside the loop: a refusal for "write" skips neither the progress reader
    // below nor the "verify" round.
    refusalAllowed([&] {
      V2GuestTranscriptParser::targetFailureReason(data, role, operation, serial, profile, manifest);
    });
    // Unguarded on purpose of the check: any exception from this reader, even a listed refusal
    // type, leaves the function and fails the run.
    V2GuestVisualProgressReader::parse(data, role, 1000);
  }
  V2GuestVisualProgressReader::parse(data, "write", 1000, "NATIVE_APPEND_EVENT", false);
  refusalAllowed([&] {
    V2GuestTranscriptParser::copyFileHashes(data, metadataPlan, operation, serial, profile, manifest);
  });
  refusalAllowed([&] {
    V2GuestTranscriptParser::copyFileHashes(writerPass, data, operation, serial, profile, manifest);
  });
  for (const Bytes* plan : {&frozen, &metadataPlan}) {
    refusalAllowed([&] {
      V2DetailedVerifierTranscript::assess(data, *plan, operation, serial, profile, manifest, features,
                                           std::string("PROFILE_7_FEATURE"), "",
                                           std::map<std::string, std::string>{{"a/b", fx::fileHash}});
    });
  }
  // Passes no file hashes, where the loop above passes a map with one entry, so both states of
  // that optional argument are exercised.
  refusalAllowed([&] {
    V2DetailedVerifierTranscript::assess(verifierPass, data, operation, serial, profile, manifest,
                                         features, std::string("PROFILE_7_FEATURE"), "", std::nullopt);
  });
  // Also outside the guard, so the probe reader has to return normally for any bytes, with or
  // without the second argument.
  V2ProbeResult::parse(data, std::nullopt);
  V2ProbeResult::parse(data, 8388608);
}

}  // namespace morve::fuzz
