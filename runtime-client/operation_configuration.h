// The operation configuration: the one JSON file a caller writes for one run
// of the runtime client and names on its command line, and the operation's
// binding the client builds from it once for every state step it sends.
//
// The file is UTF-8 holding one JSON object; values are used exactly as
// written (nothing trimmed, no case changed). Members, by who reads them:
//
//   every signed run
//     "schema"                      "v2_alpha_signed_safe_preflight_v1"
//     "authority"                   the run mode's authority (below)
//     "operation_uuid"              UUID text, 8-4-4-4-12; written in lower
//                                   case (the physical checks refuse others)
//     "selected_names"              non-empty array of texts
//     "manifest_digest", "source_identity_digest", "payload_policy_digest",
//     "source_base", "control_path", "source_class"      non-empty texts
//     "selected_root_paths"         optional array of texts
//     "lent_source"                 optional: a source the source reader
//                                   lends ("source_class" "LENT_READ_ONLY"),
//                                   {"identity", "generation"}, each 64
//                                   lowercase hexadecimal characters
//     "volume_label_hex", "volume_label_capacity_evidence_sha256"
//                                   optional texts (absent reads empty)
//     "s4_slot"                     integer 0 to 3
//     "s4_batch_digest"             64 lowercase hexadecimal characters
//     "target_token_digest", "target_generation", "profile_id",
//     "profile_digest"              non-empty texts
//     "delegated_source_producer"   optional boolean; true runs the source
//                                   producer in the preflight
//   capacity and physical runs
//     "target_bsd_locator"          the target's kernel disk name ("sdb")
//   physical runs
//     "target_identity"             the target token's JSON form: "wholeBSD"
//                                   (= the locator), "usbModel",
//                                   "serialSHA256" (64 characters), "rawRdev"
//                                   (dev_t of the disk node), "exactBytes"
//                                   (at least 2^31), "logicalSectorBytes"
//                                   (512), "children" (array of at most 16
//                                   objects with the partition names in "bsd")
//     "runtime_kernel", "runtime_write_initrd", "runtime_verify_initrd"
//                                   absolute paths of the guest kernel and the
//                                   writer's and verifier's initial RAM disks
//                                   (the reference guest's build output)
//     "runtime_kernel_sha256", "runtime_write_initrd_sha256",
//     "runtime_verify_initrd_sha256"   their SHA-256, 64 lowercase hex
//
// Authorities: "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA" for "--s4-job" and
// "--append-single", "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL" for
// "--signed-readonly-capacity", "OWNED_FILE_ONLY_CLIENT_PROPOSAL" for the
// other preflight modes. The durable read-back reads no authority and
// accepts empty texts. A cancel request for a running physical run is the
// file "CLIENT_CANCEL_REQUEST" beside the configuration holding exactly
// "CANCEL <operation_uuid>\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/broker_step_records.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

inline constexpr std::string_view kConfigurationSchema = "v2_alpha_signed_safe_preflight_v1";
inline constexpr std::string_view kPhysicalAuthority = "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA";
inline constexpr std::string_view kCapacityAuthority = "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL";
inline constexpr std::string_view kOwnedFileAuthority = "OWNED_FILE_ONLY_CLIENT_PROPOSAL";

// The facts a run fixes when it starts; never changed afterwards.
struct OperationConfiguration {
  Json document;
  // "operation_uuid" as written, and parsed.
  std::string operation;
  Uuid operationUUID;
  std::string manifestDigest;
  std::string sourceIdentityDigest;
  std::string payloadPolicyDigest;
  std::string sourceBase;
  std::string controlPath;
  std::string sourceClass;
  std::vector<std::string> selectedNames;
  // The source share contract's digest.
  std::string shareDigest;
  std::string volumeLabelHex;
  std::string volumeLabelCapacityEvidence;
  // "s4_batch_digest", once the slot scope accepted it.
  std::string journalAnchor;

  // Reads and checks the file for a run that requires `authority`, builds
  // the share contract and sets the process's slot scope. The read and
  // parse errors as they come; invalidRequest for a member out of form; the
  // contract's and the scope's errors.
  static OperationConfiguration read(const std::string& path, std::string_view authority);
  // The durable read-back's reader: no authority, empty texts accepted, the
  // four binding texts read at once.
  static OperationConfiguration readForReadback(const std::string& path);

  // A member that must be a non-empty text; invalidRequest otherwise.
  std::string value(std::string_view key) const;

  // One state step with the operation's binding. Reads the four target and
  // profile members anew on every call (invalidRequest on the first that is
  // unusable).
  V2AlphaBrokerRequest request(std::int64_t sequence, std::string phase, std::string journalState,
                               std::string journalDigest, std::optional<std::string> session) const;

  // Whether readForReadback made this one (texts may be empty).
  bool readback = false;
};

// The whole file as text: the read error as a runtime error naming the path.
std::string readConfigurationFile(const std::string& path);

}  // namespace morve
