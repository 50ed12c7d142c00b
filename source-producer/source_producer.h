// Tessmoor, the source producer: proves, reading only, that the DCP source
// an operation configuration names is still the source frozen in its
// reference manifest. In the owned-inspection modes it returns a local
// verdict; in the broker modes it hands the whole evidence to the slot's
// broker over ".SourceXPC" and returns the signed verdict once the broker
// has qualified it. It runs as the user, never as root, and writes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/source_evidence_request.h"
#include "platform/xpc.h"

namespace morve {

// Which source check a run answers.
enum class V2SourceProducerPurpose { sourceBefore, sourceAfter, sourceHostReturn };

// "SOURCE_BEFORE", "SOURCE_AFTER", "SOURCE_HOST_RETURN".
const char* name(V2SourceProducerPurpose purpose);

// One row of the command line's mode table.
struct V2SourceProducerMode {
  std::string_view option;
  std::size_t argumentCount = 0;  // the program path included
  V2SourceProducerPurpose purpose = V2SourceProducerPurpose::sourceBefore;
  bool sendToBroker = false;
};

namespace V2SourceProducerMain {

inline constexpr std::string_view signedPassLine = "V2_SIGNED_SOURCE_PRODUCER_PASS";
inline constexpr std::string_view ownedPassLine = "V2_SOURCE_PRODUCER_OWNED_INSPECTION_PASS";
inline constexpr std::string_view failurePrefix = kSourceProducerFailurePrefix;
inline constexpr std::string_view configurationSchema = "v2_alpha_signed_safe_preflight_v1";
inline constexpr std::string_view referenceManifestName = "REFERENCE_MANIFEST.json";

// How long the broker has to answer the evidence.
inline constexpr std::chrono::seconds brokerReplyWait{30};
// A configuration larger than this is refused unread.
inline constexpr std::size_t maxConfigurationBytes = 16 * 1024 * 1024;

// The mode of a command-line option; nothing for an unknown option.
std::optional<V2SourceProducerMode> modeFor(std::string_view option);

// The phase the broker's reply must carry for evidence of `purpose`.
std::string_view qualifiedPhase(V2SourceProducerPurpose purpose);

// One run as the command line gives it. The broker arguments are empty in
// the owned-inspection modes; qualify() checks them.
struct Run {
  std::string configPath;
  std::string session;
  std::string journalDigest;
  std::string journalSequence;
  std::string nonce;
  bool sendToBroker = false;
  V2SourceProducerPurpose purpose = V2SourceProducerPurpose::sourceBefore;
};

// Runs every check of one run and returns its verdict line, without the
// line feed. Throws on the first failure: V2BrokerError (invalidRequest,
// untrustedPeer, bindingDrift, productionUnavailable), the endpoint scope's
// error, or the unchanged error of a file read, the JSON parser, the share
// contract, the anchor or the inspection; its text is the failure's text.
// `replyWait` bounds the wait for the broker's answer; only tests shorten it.
std::string qualify(const Run& run, std::chrono::nanoseconds replyWait = brokerReplyWait);

// The run a command line asks for: the program path, a mode's option and
// exactly that mode's arguments (configuration path, then in the broker
// modes session, journal digest, journal sequence and nonce). Throws
// V2BrokerError invalidRequest for an unknown mode or another count.
Run runFor(const std::vector<std::string>& arguments);

// The failure line, line feed included: failurePrefix and `text` with every
// control byte escaped as "\xNN", so that it stays one line whatever the
// text holds (a path with a line feed, for one).
std::string failureLine(std::string_view text);

// The whole program: qualifies the run the command line asks for and writes
// the verdict line on standard output (status 0), or the failure line on
// standard error (status 1), also when the verdict cannot be written.
int runProgram(const std::vector<std::string>& arguments, std::chrono::nanoseconds replyWait);

// The slot's ".SourceXPC" service in the system's run directory, for the
// slot the configuration recorded.
XpcServiceAddress sourceServiceAddress();

}  // namespace V2SourceProducerMain

}  // namespace morve
