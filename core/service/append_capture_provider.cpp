// The append capture provider's capture, transcript, retirement, recovery,
// failure and owner-loss entries and its installation; the control channel
// is in append_control_channel.cpp.
#include "core/service/append_capture_provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/append/append_bundle_integrity.h"
#include "core/append/append_recovery.h"
#include "core/bridge/native_callback.h"
#include "core/live/append_handover.h"
#include "core/live/batch_control.h"
#include "core/model/broker_error.h"
#include "core/service/s4b_provider.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_identity.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

void require(bool condition, Code code) {
  if (!condition) throw V2BrokerError(code);
}

const Logger& stateLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "append");
  return log;
}

std::shared_ptr<V2BrokerCore> owningCore() {
  const std::lock_guard guard(S4BProvider::lock());
  return S4BProvider::batchState().appendCore;
}

// The gate document: a JSON object of texts only.
bool gateAllows(const Json& gate) {
  if (!gate.is_object()) return false;
  for (const auto& [name, value] : gate.items()) {
    if (!value.is_string()) return false;
  }
  const auto found = gate.find("dispatcherRootIntegration");
  return found != gate.end() && found->get_ref<const std::string&>() == "PASS";
}

Json readGate(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw V2BrokerError::withDetail(Code::journalIO, "the append gate cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw V2BrokerError::withDetail(Code::journalIO, "the append gate cannot be read");
  return Json::parse(text);
}

// The reference's "included"."entries", an array of objects.
const Json& payloadEntries(const Json& reference) {
  require(reference.is_object(), Code::bindingDrift);
  const auto included = reference.find("included");
  require(included != reference.end() && included->is_object(), Code::bindingDrift);
  const auto entries = included->find("entries");
  require(entries != included->end() && entries->is_array(), Code::bindingDrift);
  for (const Json& entry : *entries) require(entry.is_object(), Code::bindingDrift);
  return *entries;
}

}  // namespace

AppendCaptureProvider::AppendCaptureProvider(std::shared_ptr<AppendPhaseTransport> transport,
                                             AppendCaptureSettings settings)
    : transport_(std::move(transport)),
      validBundle_(settings.validBundle ? std::move(settings.validBundle)
                                        : std::function<std::filesystem::path()>(
                                              [] { return AppendBundleIntegrity::requireValidBundle(); })),
      stateFolder_(settings.stateFolder ? *settings.stateFolder : std::filesystem::path(brokerStateRoot())),
      uptime_(settings.uptime ? std::move(settings.uptime) : std::function<double()>([] { return uptimeSeconds(); })),
      orphanPace_([&] {
        AppendOrphanCleanupPace pace = settings.orphanPace;
        if (!pace.uptime) pace.uptime = uptime_;
        return pace;
      }()) {
  require(transport_ != nullptr, Code::invalidRequest);
}

void AppendCaptureProvider::requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core,
                                                    const V2BrokerBinding& binding) {
  try {
    const std::filesystem::path contents = validBundle_();
    if (!gateAllows(readGate(contents / kGateFile))) throw V2BrokerError(Code::productionUnavailable);
    const bool candidate = core && core == owningCore() && !failed_ && !admission_ && registration_ &&
                           registration_->context.key.operationId == binding.operationUUID.lowercase() &&
                           registration_->context.mode == "append" &&
                           registration_->context.target.stableDigest == binding.targetTokenDigest &&
                           registration_->context.target.generation == binding.targetGeneration;
    require(candidate, Code::bindingDrift);
  } catch (...) {
    if (core && core == owningCore()) forgetUncaptured();
    throw;
  }
}

void AppendCaptureProvider::acceptCaptured(const std::shared_ptr<V2BrokerCore>& core,
                                           const S4CapturedAdmission& admission) {
  AppendDispatchBinding binding;
  std::pair<Bytes, std::uint64_t> frozen;
  try {
    require(core && core == owningCore() && !admission_ && !dispatcher_ && registration_, Code::bindingDrift);
    const S4JobContext& context = registration_->context;
    require(admission.operation == context.key.operationId && admission.targetIdentity == context.target.stableDigest &&
                admission.generation == context.target.generation,
            Code::bindingDrift);
    const std::optional<V2BrokerBinding> broker = V2BatchControl::s4ContextBinding(*core);
    require(broker.has_value(), Code::bindingDrift);
    binding = AppendDispatchBinding{.operationId = admission.operation,
                                    .attemptId = context.key.attemptId,
                                    .targetIdentity = admission.targetIdentity,
                                    .generation = admission.generation,
                                    .sourceDigest = broker->manifestDigest,
                                    .profileDigest = broker->profileDigest,
                                    .capacity = admission.bytes,
                                    .logicalSector = admission.sector,
                                    .filesystem = AppendDispatchBinding::filesystemOf(broker->profileID,
                                                                                      broker->profileDigest)};
    frozen = V2AppendHandOver::appendFrozenSource(*core);
    require(!frozen.first.empty() && frozen.second != 0, Code::bindingDrift);
  } catch (...) {
    // A second capture of a captured append changes nothing.
    if (core && core == owningCore() && !admission_ && !dispatcher_) forgetUncaptured();
    throw;
  }
  reference_ = std::move(frozen.first);
  rdev_ = frozen.second;
  admission_ = admission;
  binding_ = binding;
  dispatcher_ = V2AppendHandOver::appendTakeCaptured(core, binding);
  witness_ = V2AppendHandOver::appendReturnWitness(core, binding);
  dispatcher_->sourceReference(ByteView(reference_));
  // What earlier attempts left on this drive is brought back before it is
  // read: their stages, named by their own sealed reports. The serial's
  // digest is only a further check (sticks without a serial all share the
  // digest of the empty text): the bring-back touches a stage only on the
  // file system that attempt recorded, proven by the drive's own superblock
  // and the stage's own record (core/append/append_recovery.h).
  if (admission.readerSerial.empty()) return;
  dispatcher_->noteDrive(admission.readerSerial);
  const std::vector<AppendEarlierStage> earlier =
      appendStagesToRecover(stateFolder_ / "receipts", admission.readerSerial);
  if (!earlier.empty()) dispatcher_->recoverEarlier(earlier);
}

void AppendCaptureProvider::acceptPhaseTranscript(int phase, const Bytes& transcript) {
  if (phase != 0) return;
  require(dispatcher_ != nullptr, Code::bindingDrift);
  const AppendDispatchReport report = dispatcher_->snapshot();
  require(!report.consumers.empty() && report.consumers.back().accepted, Code::bindingDrift);
  const Json reference =
      Json::parse(std::string_view(reinterpret_cast<const char*>(reference_.data()), reference_.size()));
  const Json& entries = payloadEntries(reference);
  // Lines are taken whole: the listing's markers and the free-space line
  // count only as lines of their exact form, never inside a longer line.
  const AppendTranscriptText text{ByteView(transcript)};
  const AppendInspection inspection = AppendInspection::read(text);
  if (!appendPayloadFits(entries, inspection.freeSpace)) {
    dispatcher_->failure(std::string(kCapacityReject));
    throw V2BrokerError(Code::invalidRequest);
  }
  if (const std::optional<std::string> found =
          AppendPreflight::collision(ByteView(reference_), ByteView(inspection.listing), text.text(), sourceXML_)) {
    dispatcher_->failure(std::string(kCollisionReject));
    throw V2BrokerError::withDetail(Code::bindingDrift, *found);
  }
  (void)AppendPreflight::metadataPaths(ByteView(inspection.listing));
  baseline_ = inspection.listing;
}

bool AppendCaptureProvider::retirementReady(const V2ValidatedPeer& peer) {
  if (!transport_->recoveryReady()) return false;
  if (!registration_) return true;
  const V2ValidatedPeer& owner = registration_->peer;
  if (owner.effectiveUID() != peer.effectiveUID()) return false;
  const bool ownerGone = owner.processID().has_value() && S4BProvider::processGone(*owner.processID());
  if (!ownerGone) return false;
  // The owner's own session may always end what its lost client left; any
  // other session of the same user may once nobody of the owner's session
  // is left, or once the append is sealed, so that an append whose client
  // went away never locks the user out of the drive service.
  const bool ownSession = owner.auditSessionID() == peer.auditSessionID();
  const bool ownerSessionEnded = owner.auditSessionID() && auditSessionEnded(*owner.auditSessionID());
  if (!admission_ && !dispatcher_ && !orphanCleanup_) return ownSession || ownerSessionEnded;
  if (!dispatcher_) return false;
  return appendSealed(dispatcher_->snapshot());
}

bool AppendCaptureProvider::appendSealed(const AppendDispatchReport& report) {
  // A host return sealed as failed is as final as an accepted one: the
  // stick is released and the failure on record, so it keeps the service
  // no longer (an orphan cleanup seals one whenever the return stays unseen).
  const bool returnSettled = report.hostReturnAccepted() || report.hostReturn == "FAILED";
  // The two release flags are optional in the record: a physical append's
  // must be there and true (one left out, like one recorded false, is no
  // release); an owned file holds neither, so none may say it was kept.
  if (!report.receipt) return false;
  const AppendDispatchReceipt& receipt = *report.receipt;
  const bool physical = receipt.scope == "PHYSICAL";
  const auto released = [&](const std::optional<bool>& flag) {
    return physical ? flag.value_or(false) : flag.value_or(true);
  };
  return receipt.allBorrowersClosed && receipt.masterClosed && released(receipt.exlockReleased) &&
         released(receipt.daClaimReleased) && receipt.durable && returnSettled &&
         receipt.hostReturnResult == report.hostReturn;
}

bool AppendCaptureProvider::recoveryReady() const { return transport_->recoveryReady(); }

void AppendCaptureProvider::completeRecovery() {
  require(transport_->recoveryReady(), Code::outOfOrder);
  clearState();
  {
    const std::lock_guard guard(S4BProvider::lock());
    S4BProvider::batchState().appendCore.reset();
  }
  transport_->completeRecovery();
}

void AppendCaptureProvider::fail(const std::string& reason) {
  failed_ = true;
  // The batch's reason is the append's too: the daemon's log says why the
  // append was stopped, whatever the cancel then does.
  stateLog().error("APPEND_PROVIDER_FAILED reason=" + (reason.empty() ? std::string("unnamed") : reason) +
                   (dispatcher_ ? " operation=" + dispatcher_->binding().operationId : std::string()));
  if (!dispatcher_) return;
  try {
    dispatcher_->cancel();
  } catch (const std::system_error& error) {
    stateLog().error("APPEND_CANCEL_FAILED reason=" + reason + ": " + error.what() +
                     " (errno " + std::to_string(error.code().value()) + ")");
  } catch (const std::exception& error) {
    // The provider has failed already; the cancel only stops what is left.
    stateLog().error("APPEND_CANCEL_FAILED reason=" + reason + ": " + error.what());
  }
}

void AppendCaptureProvider::ownerLost(const std::shared_ptr<V2BrokerCore>& core,
                                      const std::shared_ptr<AppendDispatcher>& dispatcher) {
  if (!core || core != owningCore() || !dispatcher || dispatcher != dispatcher_ || orphanCleanup_ || !witness_ ||
      !binding_) {
    return;
  }
  const AppendDispatchBinding binding = *binding_;
  const std::shared_ptr<AppendRootReturnWitness> witness = witness_;
  const std::function<double()> uptime = uptime_;
  AppendOrphanCleanupSteps steps{
      .releaseContext = [core, dispatcher] { V2AppendHandOver::appendReleaseContext(core, dispatcher); },
      .observeReturn =
          [dispatcher, witness, binding, uptime] {
            // A drive pulled out has no return to wait for: the close sealed it failed.
            if (dispatcher->snapshot().hostReturn == "FAILED") return true;
            dispatcher->observeReturn(witness->sample(binding), uptime());
            return dispatcher->snapshot().hostReturn == "PASS_CANONICAL_60S";
          },
      // As after the receipt action, the sealed receipt ends the core's
      // source context: the slot holds nothing of the append any more.
      .persist =
          [this, core, dispatcher, binding] {
            writeStateFile("receipt", [&] { persistReceipt(stateFolder_, *dispatcher, binding); });
            V2AppendHandOver::appendFinishSourceContext(core);
          }};
  orphanCleanup_ =
      std::make_shared<AppendOrphanCleanup>(dispatcher, core->stateQueue(), transport_, std::move(steps), orphanPace_);
  orphanCleanup_->start();
}

std::filesystem::path AppendCaptureProvider::receiptsFolder(const std::filesystem::path& stateFolder) {
  const std::filesystem::path folder = stateFolder / "receipts";
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    struct stat status {};
    const bool folderThere = error == EEXIST && ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (!folderThere) {
      // Refused as the receipt's own write is, so that a full state disk
      // is named whichever of the two it refuses first.
      AppendDispatchError refusal(AppendDispatchErrorCode::receipt);
      refusal.setDetail("the append receipts folder cannot be made: " + std::string(std::strerror(error)));
      throw refusal;
    }
  }
  return folder;
}

void AppendCaptureProvider::persistReceipt(const std::filesystem::path& stateFolder, AppendDispatcher& dispatcher,
                                           const AppendDispatchBinding& binding) {
  const std::filesystem::path folder = receiptsFolder(stateFolder);
  dispatcher.persistReceipt(binding, Uuid::random().lowercase(), folder / (binding.operationId + "-receipt.json"),
                            folder / (binding.operationId + "-report.json"));
}

void AppendCaptureProvider::writeStateFile(std::string_view what, const std::function<void()>& write) {
  try {
    write();
  } catch (const AppendDispatchError& error) {
    if (error.code() != AppendDispatchErrorCode::receipt || error.detail().empty()) throw;
    // The state disk refused the write (full, or failing): named as a
    // MORV names it, in the daemon's log and in the append's own report,
    // and the append goes no further.
    const std::string cause = std::string(kJournalIoFailure) + " the append's " + std::string(what) +
                              " cannot be written to the state folder: " + error.detail();
    stateLog().error(cause);
    const auto recorded = [&] {
      const std::vector<std::string> diagnostics = dispatcher_->snapshot().diagnostics;
      return std::find(diagnostics.begin(), diagnostics.end(), kJournalIoFailure) != diagnostics.end();
    };
    if (dispatcher_ && !recorded()) {
      try {
        dispatcher_->failure(std::string(kJournalIoFailure));
      } catch (const std::exception& recordError) {
        // The journal's failure, thrown below, is the one the caller needs.
        stateLog().error(std::string("APPEND_FAILURE_RECORD_FAILED ") + recordError.what());
      }
    }
    throw V2BrokerError::withDetail(Code::journalIO, cause);
  }
}

void AppendCaptureProvider::forgetUncaptured() {
  registration_.reset();
  sourceXML_.clear();
  const std::lock_guard guard(S4BProvider::lock());
  S4BProvider::batchState().appendCore.reset();
}

void AppendCaptureProvider::clearState() {
  if (orphanCleanup_) orphanCleanup_->stop();
  registration_.reset();
  admission_.reset();
  dispatcher_.reset();
  witness_.reset();
  binding_.reset();
  orphanCleanup_.reset();
  sourceXML_.clear();
  reference_.clear();
  baseline_.reset();
  rdev_ = 0;
  failed_ = false;
  writtenReport_.reset();
}

AppendPhaseRetiredHook appendPhaseRetirementHook() {
  return [](int phase, const Bytes& transcript) { S4BProvider::acceptPhaseTranscript(phase, transcript); };
}

std::shared_ptr<AppendCaptureProvider> installAppendCaptureProvider(std::shared_ptr<AppendPhaseTransport> transport,
                                                                    AppendCaptureSettings settings) {
  auto provider = std::make_shared<AppendCaptureProvider>(std::move(transport), std::move(settings));
  const std::lock_guard guard(S4BProvider::lock());
  S4BatchState& state = S4BProvider::batchState();
  require(state.appendCore == nullptr, Code::outOfOrder);
  state.append = provider;
  return provider;
}

}  // namespace morve
