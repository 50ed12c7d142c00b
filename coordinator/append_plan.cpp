// The append mode's plan: its command line, the inspector's report, the
// checked and frozen source with its documents, and what the runtime
// client's append run starts from.
#include "coordinator/append_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

#include "core/append/append_preflight.h"
#include "core/append/append_transcript.h"
#include "core/append/inspection_refusal.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/model/broker_error.h"
#include "core/model/entry_names.h"
#include "core/model/pinned_digests.h"
#include "core/source/reference_manifest.h"
#include "coordinator/append_watch.h"
#include "coordinator/initrd_check.h"
#include "coordinator/printed_text.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: Marnock append --source DIR --target NAME --filesystem ext2|ext3 [--inspection FILE]\n"
    "               [--work DIR] [--check-only] [--await-go] [--batch UUID --operation UUID] [--sysfs-root DIR --dev-root DIR --boot-id-file FILE]\n";

// Sabrette's console holds at most 4 MiB beside its own two lines.
constexpr std::size_t kMaxReportBytes = 4'194'304 + 65'536;
constexpr std::size_t kMaxDocuments = 128;
// The broker reads a register request of at most 256 KiB, its job context
// and session included: the documents get all but 16 KiB of it.
constexpr std::size_t kRegisterDocumentBudget = 262'144 - 16'384;
constexpr std::string_view kAuthorizationBegin = "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN";
constexpr std::string_view kAuthorizationPass = "APPEND_READ_STATE READ_AUTHORIZATION_PASS";
constexpr std::string_view kReadFailedPrefix = "APPEND_READ_FAILED";

// Does not return, so a caller may use a value straight after its check: readInspectorReport
// dereferences the drive once a missing one has been passed to this.
[[noreturn]] void refuseReport(const std::string& why) { throw Refusal("APPEND_INSPECTION_INVALID: " + why); }

// Opening and reading fail under the same code, with the path and the cause in the text. The read
// is bounded by kMaxReportBytes.
Bytes readReportFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // lets the open of a FIFO without a writer return instead of hanging.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw Refusal("APPEND_INSPECTION_UNREADABLE: " + escapedName(path) + " (open: " + errnoDescription(errno) + ")");
  try {
    return readWholeFile(fd.get(), kMaxReportBytes);
  } catch (const std::exception& error) {
    throw Refusal("APPEND_INSPECTION_UNREADABLE: " + escapedName(path) + " (" + error.what() + ")");
  }
}

// The documents the broker's collision check reads, by their file name: the
// asset map (which names every asset, packing list and playlist of the
// package by its identifier), the packing lists and the playlists.
bool registeredDocument(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  // "FILM/ASSETMAP.xml" gives "ASSETMAP.xml".
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name == "ASSETMAP" || name == "ASSETMAP.xml") return true;
  // The comparison is case sensitive and needs both ends: "CPL_1.xml" counts, "cpl_1.xml" and
  // "CPL_1.txt" do not.
  return (name.starts_with("CPL_") || name.starts_with("PKL_")) && name.ends_with(".xml");
}

// What a document adds to the register request: its path and its bytes in
// Base64 as one JSON member.
std::size_t registeredSize(const std::string& path, std::size_t bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes give 4 * (12 / 3) = 16.
  // The 6 are the four quotes, the colon and the comma, so an 8-character path with 10 bytes takes
  // 8 + 16 + 6 = 30.
  return path.size() + 4 * ((bytes + 2) / 3) + 6;
}

// The frozen size is the limit of the read. The caller still compares length and digest, because a
// file can also have shrunk or changed at the same length.
Bytes readDocument(const std::string& path, std::uint64_t size) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw Refusal("APPEND_SOURCE_CHANGED: " + escapedName(path) + " (open: " + errnoDescription(errno) + ")");
  try {
    return readWholeFile(fd.get(), static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    throw Refusal("APPEND_SOURCE_CHANGED: " + escapedName(path) + " (no longer its frozen size)");
  }
}

// Runs on a thread of its own for each phase image; a Refusal thrown here is kept in that thread's
// future and comes out at its get().
std::string fileDigest(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    throw Refusal("APPEND_PHASE_IMAGE_UNAVAILABLE: " + escapedName(path) + " (open: " + errnoDescription(errno) + ")");
  }
  return sha256OfOpenFile(fd.get());
}

// An entry without "size_bytes" adds nothing. The sum is for the messages and the run's report;
// whether the DCP fits is worked out from the entries themselves in checkAgainstDrive.
std::uint64_t payloadBytesOf(const Json& document) {
  std::uint64_t bytes = 0;
  for (const Json& entry : document.at("included").at("entries")) bytes += entry.value("size_bytes", std::uint64_t{0});
  return bytes;
}

}  // namespace

std::string_view appendUsage() { return kUsage; }

// Reads from left to right and stops at the first fault, each thrown as UsageError. The rules
// between options are checked only after the loop, so a help option is answered even when required
// options are absent, but an unknown option before it still fails.
AppendOptions parseAppendOptions(std::span<const std::string_view> arguments) {
  AppendOptions options;
  if (arguments.empty()) throw UsageError("no arguments");
  // Each option that takes a value points at the member it fills, so the loop needs no case per
  // option. The switches without a value are handled before the lookup and may be repeated.
  std::map<std::string_view, std::string*> values{
      {"--source", &options.source},         {"--target", &options.target},       {"--inspection", &options.inspection},
      {"--filesystem", &options.filesystem}, {"--work", &options.work},           {"--sysfs-root", &options.sysfsRoot},
      {"--dev-root", &options.devRoot},      {"--boot-id-file", &options.bootIdFile},
      {"--batch", &options.batch},           {"--operation", &options.operation}};
  std::map<std::string_view, bool> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    if (option == "--help" || option == "-h") {
      options.help = true;
      return options;
    }
    if (option == "--check-only") {
      options.checkOnly = true;
      continue;
    }
    if (option == "--await-go") {
      options.awaitGo = true;
      continue;
    }
    if (option == "--machine") {
      options.machine = true;
      continue;
    }
    const auto value = values.find(option);
    if (value == values.end()) throw UsageError("unknown option " + std::string(option));
    // An empty value is refused like a missing one, because later code takes an empty member to
    // mean that the option was not given. Whatever follows the option is its value, even a word
    // that begins with dashes.
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) throw UsageError(std::string(option) + " needs a value");
    if (seen[option]) throw UsageError(std::string(option) + " given twice");
    seen[option] = true;
    *value->second = std::string(arguments[++i]);
  }
  const int roots = !options.sysfsRoot.empty() + !options.devRoot.empty() + !options.bootIdFile.empty();
  if (roots != 0 && roots != 3) throw UsageError("--sysfs-root, --dev-root and --boot-id-file go together");
  if (options.source.empty()) throw UsageError("--source is required");
  if (options.target.empty()) throw UsageError("--target is required");
  // Has to come before the character check, which admits no slash: "/dev/sdb" is accepted only in
  // its short form "sdb".
  options.target = kernelDiskName(options.target);
  // The name is later joined to the device root as a path, so neither a slash nor a dot may be in
  // it: it stays one component below that folder.
  if (!std::all_of(options.target.begin(), options.target.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
    throw UsageError("--target is a disk's kernel name, as lsblk lists it (sdb, or /dev/sdb)");
  }
  if (options.filesystem != "ext2" && options.filesystem != "ext3") throw UsageError("--filesystem is ext2 or ext3");
  // Checked here so that a bad identifier is a usage error, and so that checkAppendSource can
  // dereference its own parse of the batch without testing it.
  for (const std::string* id : {&options.batch, &options.operation}) {
    if (!id->empty() && !Uuid::parse(*id)) throw UsageError("--batch and --operation are UUIDs");
  }
  return options;
}


// Goes from the outside in: the authorization lines, the guest's result, the drive's name, then
// the listing and free space. With journalRecoveryRequired set, the last two are left at their
// defaults, so such a report must not be given to checkAgainstDrive; its drive is filled in either
// way, for checkInspectedDrive.
InspectorReport readInspectorReport(const std::string& path) {
  if (path.empty()) {
    throw Refusal(
        "APPEND_INSPECTION_MISSING: the read inspector's report of the drive is needed (--inspection FILE, "
        "Sabrette's output) to know what the drive holds and its free space before anything is written");
  }
  const AppendTranscriptText text(ByteView(readReportFile(path)));
  if (!text.has(kAuthorizationBegin) || !text.has(kAuthorizationPass)) refuseReport("no read authorization in it");
  if (text.countStartingWith(kReadFailedPrefix) != 0) refuseReport("the inspection failed");
  namespace ev = append_events;
  InspectorReport report;
  // Failure lines are looked for before the pass lines, so a report that holds both counts as
  // failed.
  if (text.has(ev::eventLine(ev::kResultFail)) || text.countStartingWith(ev::eventLine(ev::kFailPrefix)) != 0) {
    // Only a single failure line with exactly this reason lets the run go on. A second failure
    // line means that something besides the journal went wrong, and the report is refused; a
    // reason that was not found compares unequal.
    const std::optional<std::string> reason = appendGuestFailReason(text);
    // A journal to replay is no reason to stop here: the daemon brings the
    // drive back from the append that left it so, and reads it after.
    report.journalRecoveryRequired = reason == kJournalRecoveryRequired &&
                                     text.countStartingWith(ev::eventLine(ev::kFailPrefix)) == 1;
    if (!report.journalRecoveryRequired) {
      // Unlike the other refusals here, this one carries words for the person, which runAppend
      // prints before the reason unless the machine form is on.
      const InspectionRefusal refusal = inspectionRefusal(text).value();
      throw Refusal(refusal.reason, refusal.words);
    }
  } else if (!text.has(ev::eventLine(append_phase::kPhases.front().passMarker)) ||
             !text.has(ev::eventLine(ev::kResultPass))) {
    // A report that was cut off has neither a failure nor both pass lines, and ends here.
    refuseReport("the inspection did not pass");
  }
  std::optional<InspectedDrive> drive;
  // Goes on after the first match so that a second line naming a drive is noticed instead of being
  // ignored.
  for (const std::string& line : text.lines()) {
    if (!line.starts_with(kInspectedDrivePrefix)) continue;
    if (drive) refuseReport("it names more than one drive");
    drive = InspectedDrive::read(line);
    if (!drive) refuseReport("its line naming the drive is out of form");
  }
  if (!drive) refuseReport("it does not name the drive it read");
  report.drive = *drive;
  report.transcript = text.text();
  // The drive was still required above, because the append goes on with it; the listing and free
  // space are not read, since the replay may change them.
  if (report.journalRecoveryRequired) return report;
  try {
    AppendInspection inspection = AppendInspection::read(text);
    // Called only for what it throws on a listing it cannot accept; the result is dropped. It has
    // to stand before the listing is moved into the report.
    AppendPreflight::metadataPaths(inspection.listing);
    report.listing = std::move(inspection.listing);
    report.freeSpace = inspection.freeSpace;
  } catch (const V2BrokerError& error) {
    refuseReport(error.detail().empty() ? error.what() : error.detail());
  }
  return report;
}

// Takes the frozen manifest as the authority: it chooses the files, bounds the reads and supplies
// the digests. The map returned is keyed by the path in the manifest, which begins with the DCP's
// folder and is relative to `base`.
AppendRegisteredDocuments sourceDocuments(const V2ReferenceManifestWriter::Frozen& manifest, const std::string& base) {
  const Json& root = manifest.document.at("source_roots").at(0);
  // The slash keeps a neighbour with a longer name out: "FILM/" does not match "FILM_2/CPL_1.xml".
  const std::string inside = root.at("destination_root").get<std::string>() + "/";
  AppendRegisteredDocuments documents;
  std::size_t registered = 0;
  for (const Json& entry : manifest.document.at("included").at("entries")) {
    if (entry.value("type", "") != V2ReferenceManifest::regularFileType) continue;
    const std::string path = entry.at("path").get<std::string>();
    if (!path.starts_with(inside) || !registeredDocument(path)) continue;
    const std::uint64_t size = entry.at("size_bytes").get<std::uint64_t>();
    // Tested on the frozen size, before the file is opened, so an oversized document is never
    // loaded.
    if (size > kAppendIdentifierDocumentMaxBytes) {
      throw Refusal("APPEND_SOURCE_DOCUMENTS_BOUND: " + escapedName(path) + " is over 16 MiB");
    }
    Bytes bytes = readDocument(base + "/" + path, size);
    if (bytes.size() != size || sha256Hex(ByteView(bytes)) != entry.at("sha256").get<std::string>()) {
      throw Refusal("APPEND_SOURCE_CHANGED: " + escapedName(path) + " (not the bytes frozen)");
    }
    // The budget is 262,144 - 16,384 = 245,760. One document of 184,320 bytes already takes 61,440
    // * 4 = 245,760 in Base64, so with its path and punctuation it is over; about 184,000 bytes of
    // XML are the practical limit.
    registered += registeredSize(path, bytes.size());
    documents.emplace(path, std::move(bytes));
    // The document is already in the map when it is counted: 128 pass, the 129th is refused.
    if (documents.size() > kMaxDocuments) throw Refusal("APPEND_SOURCE_DOCUMENTS_BOUND: more than 128 XML documents");
    if (registered > kRegisterDocumentBudget) {
      throw Refusal("APPEND_SOURCE_DOCUMENTS_BOUND: the asset map, packing lists and playlists take more than " +
                    std::to_string(kRegisterDocumentBudget) + " bytes of the broker's register request");
    }
  }
  return documents;
}

// The folder count and name are checked before the freeze, so a DCP that cannot be added is
// refused without freezing its content. The documents come last because they are compared with the
// frozen manifest.
AppendSource checkAppendSource(const AppendOptions& options) {
  AppendSource source;
  FrozenSource& frozen = source.frozen;
  frozen.layout = sourceLayout(options.source);
  // Refuses no folder as well as several, which makes every later front() on the roots valid.
  if (frozen.layout.roots.size() != 1) {
    throw Refusal("APPEND_SOURCE_NOT_ONE_DCP: " + escapedName(options.source) + " holds " +
                  std::to_string(frozen.layout.roots.size()) + " DCP folders; an append adds one");
  }
  const std::string& name = frozen.layout.roots.front();
  // The folder's name becomes a top-level name on the drive, so it must not be one that is
  // reserved there.
  if (const std::optional<std::string> reserved = AppendPreflight::reservedTopLevelName(name)) {
    throw Refusal("APPEND_DESTINATION_RESERVED: a DCP folder named " + escapedName(name) +
                  " cannot be added to the drive (" + *reserved + "); rename the folder");
  }
  frozen.ext2 = options.filesystem == "ext2";
  frozen.qualified = false;
  classifySource(frozen.layout);
  // Settled before the freeze, which takes the batch identifier as an input.
  frozen.batch = options.batch.empty() ? Uuid::random() : *Uuid::parse(options.batch);
  try {
    frozen.manifest = V2ReferenceManifestWriter::freeze(frozen.layout.base, frozen.layout.roots, frozen.batch,
                                                        frozen.ext2, V2ReferenceManifestWriter::Form::fullContent);
  } catch (const V2ReferenceManifestWriter::FreezeError& error) {
    throw Refusal(std::string("SOURCE_UNREADABLE: ") + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    throw Refusal(std::string("SOURCE_UNREADABLE: ") + error.what());
  }
  source.documents = sourceDocuments(frozen.manifest, frozen.layout.base);
  source.payloadBytes = payloadBytesOf(frozen.manifest.document);
  return source;
}

// Returns quietly when all four facts agree. The order decides the message: name, serial number
// and size tell another drive, and only then does the generation tell the same drive connected
// anew.
void checkInspectedDrive(const InspectedDrive& inspected, const std::string& target,
                         const V2TargetIdentityV2& observed) {
  const auto another = [&](const std::string& what) {
    throw Refusal("APPEND_INSPECTION_OF_ANOTHER_DRIVE: the inspection read " + escapedName(inspected.wholeDisk) + ", " +
                  what + "; inspect " + escapedName(target) + " with the read inspector and give its report");
  };
  if (inspected.wholeDisk != target) another("not " + escapedName(target));
  if (inspected.serialSHA256 != observed.serialSHA256()) another("a drive of another serial number than " + escapedName(target) + " now");
  if (inspected.bytes != observed.exactBytes()) {
    another("a drive of " + std::to_string(inspected.bytes) + " bytes; " + escapedName(target) + " now holds " +
            std::to_string(observed.exactBytes()));
  }
  // Reached only with name, serial number and size equal, so a difference here asks for a new
  // inspection and does not speak of another drive.
  if (inspected.generationDigest != observed.generationDigest()) {
    throw Refusal("APPEND_INSPECTION_STALE: " + escapedName(target) +
                  " was connected again since it was inspected; inspect it again");
  }
}

// Collisions are checked before space, so a DCP that is on the drive already is reported as such
// even when it would not fit a second time. Needs a report whose listing and free space were read.
void checkAgainstDrive(const AppendSource& source, const InspectorReport& report) {
  const FrozenSource& frozen = source.frozen;
  const std::string& name = frozen.layout.roots.front();
  try {
    AppendPreflight::rejectCollisions(frozen.manifest.bytes, report.listing, report.transcript, source.documents);
  } catch (const V2BrokerError& error) {
    const std::string detail = error.detail().empty() ? error.what() : error.detail();
    // This one code is taken as a collision with what the drive holds; the others say that the DCP
    // itself cannot be used.
    if (error.code() == V2BrokerErrorCode::bindingDrift) {
      throw Refusal("APPEND_ALREADY_ON_TARGET: " + name + " (" + detail + ")");
    }
    throw Refusal("APPEND_SOURCE_UNUSABLE: " + name + " (" + detail + ")");
  }
  bool fits = false;
  try {
    // An exception from the calculation and a plain false lead to the same refusal code; only the
    // text in it differs.
    fits = appendPayloadFits(frozen.manifest.document.at("included").at("entries"), report.freeSpace);
  } catch (const std::exception& error) {
    throw Refusal("APPEND_DOES_NOT_FIT: " + name + " (" + error.what() + ")");
  }
  if (!fits) {
    const AppendFreeSpace& free = report.freeSpace;
    throw Refusal("APPEND_DOES_NOT_FIT: " + name + " needs more than the drive's " + std::to_string(free.freeBlocks) +
                  " free blocks of " + std::to_string(free.blockBytes) + " bytes and " +
                  std::to_string(free.freeInodes) + " free inodes, with their reserve");
  }
}

// The six images are hashed side by side, each on a thread of its own: they
// are read whole before the first phase starts. The first refusal in phase
// order is the one given.
std::vector<AppendPhaseImage> appendPhaseImages(const fs::path& contents) {
  std::vector<std::string> paths;
  std::vector<std::future<std::string>> digests;
  for (int phase = 0; phase < 6; ++phase) {
    paths.push_back((contents / *appendPhaseImage(phase)).string());
    // std::async copies the path for its thread, so the vector may grow meanwhile. The launch
    // policy forces a real thread; by default the work could wait until get().
    digests.push_back(std::async(std::launch::async, fileDigest, paths.back()));
  }
  std::vector<AppendPhaseImage> images;
  // get() is called in phase order and rethrows: if images 2 and 5 both fail, the refusal for 2 is
  // given, even if 5 failed first. The remaining futures then wait for their threads as they are
  // destroyed.
  for (std::size_t n = 0; n < paths.size(); ++n) images.push_back({paths[n], digests[n].get()});
  return images;
}

// The position in `images` is the phase number, so their order must be that of appendPhaseImages.
// Operation, attempt and target are the same in every phase; the image and the mode change.
Json appendPhaseManifest(const PlannedJob& job, const std::vector<AppendPhaseImage>& images,
                         const AppendCarrierFacts& facts, const std::string& profileDigest) {
  const JobSpec& spec = job.job;
  Json phases = Json::array();
  for (std::size_t phase = 0; phase < images.size(); ++phase) {
    // Reading and writing alternate from a read: phases 0, 2 and 4 get "verify", phases 1, 3 and 5
    // "write".
    const bool reading = phase % 2 == 0;
    // The numbers taken from `facts` are decimal text here, while "rdev" beside these arguments
    // stays a JSON number. That value is the disk's own device number; nodeDevice and nodeInode
    // identify the node's entry in the file system that holds it.
    const Json carrier{{"--operation", spec.operationId},
                       {"--target-digest", spec.target.stableDigest},
                       {"--target-generation", spec.target.generation},
                       {"--profile-digest", profileDigest},
                       {"--manifest-digest", job.manifest.manifestDigest},
                       {"--expected-uid", std::to_string(facts.uid)},
                       {"--expected-gid", std::to_string(facts.gid)},
                       {"--expected-rdev", std::to_string(facts.rdev)},
                       {"--expected-bytes", std::to_string(facts.bytes)},
                       {"--logical-sector", std::to_string(spec.target.logicalSector)},
                       {"--kernel", facts.kernel},
                       {"--mode", reading ? "verify" : "write"},
                       {"--payload-share", facts.payload},
                       {"--test-delay-ms", "0"},
                       {"--test-forbid-dev", std::to_string(facts.nodeDevice)},
                       {"--test-forbid-ino", std::to_string(facts.nodeInode)},
                       {"--test-image-path", facts.node}};
    phases.push_back({{"operationId", spec.operationId},
                      {"attemptId", spec.attemptId},
                      {"phase", phase},
                      {"initrd", images[phase].path},
                      {"initrdSHA256", images[phase].sha256},
                      {"rdev", facts.rdev},
                      {"carrierArguments", carrier}});
  }
  return Json{{"operationId", spec.operationId}, {"phases", phases}};
}

std::string profileDigestOf(const BatchPlan& plan) {
  return std::string(plan.source.ext2 ? kProfileExt2SingleMediaDigest : kProfile7FeatureDigest);
}

// Used for the APPEND_PLANNED line and again for "gui_activation", so the activation repeats the
// values that were announced.
Json appendPlannedRecord(const BatchPlan& plan) {
  const PlannedJob& job = plan.jobs.front();
  return {{"operationId", job.job.operationId},
          {"batchId", job.context.key.batchId},
          {"batchDigest", job.context.freezeDigest},
          {"targetIdentity", job.token.serialSHA256()},
          {"generation", job.token.generationDigest()}};
}

// Starts from the ordinary configuration of job 0, with an empty label, then removes what does not
// apply and adds the append's own members.
Json appendConfiguration(const BatchPlan& plan, const AppendSource& source, const Bundle& bundle,
                         const std::string& target, const fs::path& control, const fs::path& phaseManifest,
                         const std::optional<AppendGo>& go) {
  Json configuration = jobConfiguration(plan, 0, target, "", bundle, control);
  // Nothing is formatted and no batch is admitted: the append registers
  // itself with the broker's append control.
  for (const char* member : {"volume_label_hex", "volume_label_capacity_evidence_sha256", "canonical_batch"}) {
    configuration.erase(member);
  }
  // A copy, so that the plan keeps its own mode and only the configuration says "append".
  S4JobContext context = plan.jobs.front().context;
  context.mode = "append";
  configuration["s4_job_context"] = context.toJson();
  Json documents = Json::object();
  // The same Base64 form that registeredSize counted, keyed by the manifest's path.
  for (const auto& [path, bytes] : source.documents) documents[path] = base64Encode(bytes);
  configuration["append_source_xml"] = documents;
  configuration["append_phase_manifest"] = phaseManifest.string();
  // Without an agreed request the member is left out altogether, not written empty.
  if (go) {
    Json request = appendPlannedRecord(plan);
    request["requestId"] = go->requestId;
    request["requestDigest"] = go->requestDigest;
    configuration["gui_activation"] = request;
  }
  return configuration;
}

}  // namespace morve::coordinator
