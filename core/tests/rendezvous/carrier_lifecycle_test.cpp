// One operation's carriers through the registry with real processes: each
// test carrier is a forked child that drops to an ordinary user, makes its
// channel socket pair, hands the broker its end, waits for the lent target
// descriptor with its binding record, reports what it got, streams its
// console and exits. The target is a loop device.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstring>
#include <thread>

#include "core/model/broker_error.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/native/descriptor_passing.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/model/pinned_digests.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "core/tests/rendezvous/test_carrier.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fx = transcript_fixture;
using namespace core_test;
using namespace std::chrono_literals;
using Code = V2BrokerErrorCode;
using carrier_test::Report;
using carrier_test::TestCarrier;


// Console text of a verifier that was told to stop: a cancelled event where a passing run would
// report its result. It names the operation, profile and manifest of the fixture's binding. The
// cancel test streams this text and later hashes a second call's result, so each call has to give
// the same bytes.
std::string verifierStopTranscript() {
  return "boot\nALPHA_EVENT FSCK_PASS\nCARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" +
         fx::operation().lowercase() + " PROFILE=" + fx::profileDigest +
         " MANIFEST=" + fx::manifestDigest + "\n" + fx::terminal("verify") + "\n";
}

// Holds one registry, one loop device and one binding for a test. Calls to the registry go through
// the harness queue, while waiting for child processes is done on the test's own thread, so that a
// wait does not hold up the queue. Without root or a loop device the tests are skipped, not
// failed.
class CarrierLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "carriers run as another user: needs root";
    std::string whyNot;
    // 8 << 20 is 8388608 bytes, with sectors of 512 bytes; lend() hands over the same sector size.
    loop_ = testing::LoopDevice::create(8 << 20, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    // The device is opened twice because the access mode belongs to the open file description: a
    // duplicate of the read-write descriptor would stay writable, and the verifier has to get a
    // read-only one.
    readWrite_ = UniqueFd(::open(loop_->path().c_str(), O_RDWR | O_CLOEXEC));
    readOnly_ = UniqueFd(::open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readWrite_.valid() && readOnly_.valid());

    // Operation, profile and manifest come from the transcript fixtures, so they match what the
    // carriers print. The session and the two target digests are made up for the test.
    binding_ = {fx::operation(), Uuid::random(), digestOf('a'), digestOf('b'), fx::profileDigest,
                fx::manifestDigest};
    // The inspection repeats the operation, profile and manifest digest of the binding and the
    // share digest of the context, so the parts of the context agree with each other.
    V2FrozenManifestInspection inspection;
    inspection.canonicalBytes = fx::bytes(fx::frozenManifest(4));
    inspection.digest = fx::manifestDigest;
    inspection.operation = fx::operation();
    inspection.profileDigest = fx::profileDigest;
    inspection.sourceShareDigest = digestOf('3');
    inspection.inspectionDigest = digestOf('6');
    context_.binding = binding_;
    context_.brokerBinding.operationUUID = fx::operation();
    context_.brokerBinding.profileID = std::string(kProfile7FeatureID);
    context_.brokerBinding.profileDigest = fx::profileDigest;
    context_.brokerBinding.manifestDigest = fx::manifestDigest;
    context_.sourceShareDigest = digestOf('3');
    context_.coordinatorNonce = Uuid::random();
    context_.journalDigest = digestOf('e');
    context_.journalSequence = 9;
    // Built last, since it takes the session, the coordinator nonce, the journal digest and the
    // sequence 9 already set above. A change to one of them in the context has to be made here
    // too.
    context_.qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, V2NativeSourceVolumeAnchor{}, binding_.brokerSessionUUID,
        context_.coordinatorNonce, digestOf('e'), 9, true);
    harness_.onQueue([&] {
      // Reads context_ when it is called and returns a copy, so a test may still change context_
      // after SetUp and before the registry asks for it. Another binding is refused with
      // bindingDrift.
      registry_->setProducerContextSource([this](const V2CarrierOperationBinding& binding) {
        if (!(binding == binding_)) throw V2BrokerError(Code::bindingDrift);
        return context_;
      });
    });
  }

  // The result comes back by value, because a plain auto return type drops references; nothing
  // returned here refers to a temporary of the queued work.
  template <typename Work>
  auto onQueue(Work&& work) {
    return harness_.onQueue(std::forward<Work>(work));
  }

  // The exception is caught inside the queued work, so it does not have to cross the queue. An
  // empty optional means that the call went through.
  std::optional<Code> errorOnQueue(const std::function<void()>& call) {
    return onQueue([&] { return brokerErrorOf(call); });
  }

  // Returns the nonce of the registration, which the carrier later finds again in its binding
  // record. The channel passes to the registry, even when the registration is later refused.
  Uuid admit(TestCarrier& carrier, const char* role) {
    return onQueue([&] { return registry_->admit(binding_, carrier.facts(role), role, carrier.takeChannel()); });
  }

  // "verify" gets the read-only descriptor and any other role the read-write one. Device number
  // and size are taken from the loop device itself, so a refusal in a test using this helper is
  // not due to a wrong target.
  void lend(const char* role) {
    onQueue([&] {
      registry_->handoffRetainedFD(std::string_view(role) == "verify" ? readOnly_.get() : readWrite_.get(),
                                   loop_->device(), loop_->bytes(), 512, role);
    });
  }

  // Runs a writer to its sealed proof.
  std::shared_ptr<const V2SealedCarrierProof> sealedWriter(TestCarrier& writer) {
    // The order matters: a lending needs a registered carrier, and the seal is refused with
    // outOfOrder while the process still runs, so waitForExit comes before it.
    admit(writer, "write");
    lend("write");
    writer.report();
    writer.go();
    writer.waitForExit();
    return onQueue([&] { return registry_->sealWriterAfterObservedExit(binding_); });
  }

  // Declared before registry_, whose initialiser below uses its core.
  CoreHarness harness_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_ =
      std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
  // Members are destroyed in reverse order, so both descriptors below are closed before the loop
  // device is taken down.
  std::unique_ptr<testing::LoopDevice> loop_;
  UniqueFd readWrite_;
  UniqueFd readOnly_;
  // The binding that the tests pass to the registry and that the producer context source compares
  // against.
  V2CarrierOperationBinding binding_;
  V2BrokerProducerContext context_;
};

TEST_F(CarrierLifecycleTest, WriterThenVerifierAreLentOnceSealedAndRetired) {
  TestCarrier writer(fx::join(fx::writerLines()));
  const Uuid writerNonce = admit(writer, "write");
  lend("write");
  {
    // The capture lives in its own block, so the site found in it belongs to this second lending
    // and not to the first.
    const LogCapture capture;
    EXPECT_EQ(errorOnQueue([&] {
                registry_->handoffRetainedFD(readWrite_.get(), loop_->device(), loop_->bytes(), 512, "write");
              }),
              Code::replay);
    EXPECT_TRUE(logged(capture, "site=V2CarrierRendezvous_handoffRetainedFD_10"));
  }
  const Report got = writer.report();
  // A whole binding record and exactly one descriptor must arrive; the fields after it show that
  // the descriptor and the record describe the same target and access.
  EXPECT_EQ(got.recordBytes, static_cast<ssize_t>(sizeof(v2_user_carrier_fd_binding)));
  EXPECT_EQ(got.descriptors, 1);
  EXPECT_EQ(got.rdev, loop_->device());
  EXPECT_EQ(got.accessMode, O_RDWR);
  EXPECT_EQ(got.role, V2_USER_FD_ROLE_BORROWER);
  EXPECT_EQ(got.access, V2_USER_FD_ACCESS_READ_WRITE);
  EXPECT_EQ(std::string(got.nonce), writerNonce.lowercase());
  EXPECT_EQ(errorOnQueue([&] { registry_->registeredPeerPID(binding_); }), Code::replay)
      << "a lent carrier is no longer named";
  EXPECT_EQ(errorOnQueue([&] { registry_->sealWriterAfterObservedExit(binding_); }), Code::outOfOrder)
      << "still running";

  writer.go();
  writer.waitForExit();
  // Differs from the real binding in the target generation alone. The writer has exited by now, so
  // the refusal comes from the binding and not from a process still running.
  auto otherBinding = binding_;
  otherBinding.targetGeneration = digestOf('9');
  EXPECT_EQ(errorOnQueue([&] { registry_->sealWriterAfterObservedExit(otherBinding); }), Code::outOfOrder);
  // The exited carrier is a writer, so it cannot be sealed as a verifier.
  EXPECT_EQ(errorOnQueue([&] { registry_->sealVerifierAfterObservedExit(binding_); }), Code::outOfOrder);
  const auto writerProof = onQueue([&] { return registry_->sealWriterAfterObservedExit(binding_); });
  EXPECT_EQ(writerProof->role(), "write");
  EXPECT_EQ(writerProof->pid(), writer.pid());
  EXPECT_EQ(writerProof->nonce(), writerNonce);
  // The digest covers the console text byte for byte as the carrier streamed it.
  EXPECT_EQ(writerProof->transcriptDigest(), sha256Hex(fx::join(fx::writerLines())));
  // The map from file to content hash is read from the writer's own console lines.
  EXPECT_EQ(onQueue([&] { return registry_->sealedCopyHashes(); }),
            (std::map<std::string, std::string>{{"a/b", fx::fileHash}}));
  EXPECT_EQ(errorOnQueue([&] { registry_->sealWriterAfterObservedExit(binding_); }), Code::outOfOrder)
      << "sealed once";

  // The verifier may register only once the writer's release is durable.
  TestCarrier verifier(fx::join(fx::detailedVerifierLines()));
  EXPECT_EQ(errorOnQueue([&] { registry_->admit(binding_, verifier.facts("verify"), "verify", verifier.takeChannel()); }),
            Code::invalidRequest);
  // Enabling is a step of its own and is accepted once; the repeat below is a replay, not a silent
  // success.
  onQueue([&] { registry_->enableVerifierAfterDurableWriterRelease(fx::operation()); });
  EXPECT_EQ(errorOnQueue([&] { registry_->enableVerifierAfterDurableWriterRelease(fx::operation()); }),
            Code::replay);
  // A second child is needed because the first one's channel was already taken for the refused
  // admission.
  TestCarrier verifier2(fx::join(fx::detailedVerifierLines()));
  const Uuid verifierNonce = admit(verifier2, "verify");
  lend("verify");
  const Report verifierGot = verifier2.report();
  EXPECT_EQ(verifierGot.descriptors, 1);
  EXPECT_EQ(verifierGot.accessMode, O_RDONLY) << "the verifier reads a read-only reopen";
  EXPECT_EQ(verifierGot.role, V2_USER_FD_ROLE_VERIFIER);
  EXPECT_EQ(verifierGot.access, V2_USER_FD_ACCESS_READ_ONLY);
  EXPECT_EQ(std::string(verifierGot.nonce), verifierNonce.lowercase());
  verifier2.go();
  verifier2.waitForExit();
  const auto verifierProof = onQueue([&] { return registry_->sealVerifierAfterObservedExit(binding_); });
  EXPECT_EQ(verifierProof->role(), "verify");
  EXPECT_EQ(verifierProof->detailedEvidenceDigest().size(), 64u);

  const auto [w, v] = onQueue([&] { return registry_->successHostReturnProducerProof(fx::operation()); });
  // Shared pointers compare by address, so the registry must hand back the very proofs it sealed,
  // not equal copies.
  EXPECT_EQ(w, writerProof);
  EXPECT_EQ(v, verifierProof);
  // This operation ended with a passing verifier, so it cannot also be returned as cancelled.
  EXPECT_EQ(errorOnQueue([&] { registry_->cancelledHostReturnProducerProof(fx::operation()); }), Code::outOfOrder);
  EXPECT_TRUE(onQueue([&] { return registry_->canTeardown(fx::operation()); }));
  onQueue([&] { registry_->teardownAfterObservedExit(fx::operation()); });
  onQueue([&] { registry_->teardownAfterObservedExit(fx::operation()); });  // idempotent
  // Teardown drops the proofs from the registry, although this test still holds its own pointers
  // to them. They have to be fetched before teardown.
  EXPECT_EQ(errorOnQueue([&] { registry_->successHostReturnProducerProof(fx::operation()); }), Code::outOfOrder);

  TestCarrier again(fx::join(fx::writerLines()));
  EXPECT_EQ(errorOnQueue([&] { registry_->admit(binding_, again.facts("write"), "write", again.takeChannel()); }),
            Code::replay)
      << "a retired operation never registers again";
}

TEST_F(CarrierLifecycleTest, CancelStopsALentVerifierWithOneStopByte) {
  // Called on the spot, so the writer's TestCarrier is gone before the verifier starts, while its
  // sealed proof lives on.
  const auto writerProof = [&] {
    TestCarrier writer(fx::join(fx::writerLines()));
    return sealedWriter(writer);
  }();
  onQueue([&] { registry_->enableVerifierAfterDurableWriterRelease(fx::operation()); });
  TestCarrier verifier(verifierStopTranscript());
  admit(verifier, "verify");
  EXPECT_EQ(errorOnQueue([&] { registry_->requestVerifierReadOnlyStop(binding_); }), Code::outOfOrder)
      << "not lent yet";
  lend("verify");
  verifier.report();
  // A lent carrier that is still running is named here by its role; after its exit the same
  // question, asked below, answers nothing.
  EXPECT_EQ(onQueue([&] { return registry_->abandonedCycleRole(binding_); }), "verify");
  onQueue([&] {
    registry_->requestVerifierReadOnlyStop(binding_);
    registry_->requestVerifierReadOnlyStop(binding_);  // sent once only
  });
  // The child has to be told to read the stop byte, otherwise stopByte() below would have nothing
  // to compare.
  verifier.go(/*readStop=*/true);
  EXPECT_EQ(verifier.stopByte(), V2CarrierRendezvousRegistry::stopByte);
  verifier.waitForExit();
  EXPECT_EQ(onQueue([&] { return registry_->abandonedCycleRole(binding_); }), std::nullopt);
  // Tried first on purpose: the failed attempt must leave the verifier unsealed, so that the
  // cancelled seal below can still take the same transcript.
  EXPECT_THROW(onQueue([&] { return registry_->sealVerifierAfterObservedExit(binding_); }),
               V2GuestTranscriptError)
      << "a stopped verifier did not pass";
  const auto stopped =
      onQueue([&] { return registry_->sealCancelledVerifierAfterObservedExit(binding_); });
  EXPECT_EQ(stopped->role(), "cancelled-verify");
  EXPECT_EQ(stopped->transcriptDigest(), sha256Hex(verifierStopTranscript()));
  // The cancelled return pairs the writer's proof with the stop proof, where a successful one
  // pairs it with the verify proof.
  const auto [w, x] =
      onQueue([&] { return registry_->cancelledVerifierHostReturnProof(fx::operation()); });
  EXPECT_EQ(w, writerProof);
  EXPECT_EQ(x, stopped);
  EXPECT_EQ(errorOnQueue([&] { registry_->successHostReturnProducerProof(fx::operation()); }),
            Code::outOfOrder);
  onQueue([&] { registry_->teardownAfterObservedExit(fx::operation()); });
}

TEST_F(CarrierLifecycleTest, AWriterOfABindingWithoutProfileIdentifierIsSealedOnItsDigests) {
  // Takes effect although SetUp has already run, because the context source copies context_ at
  // each call.
  context_.brokerBinding.profileID.clear();
  TestCarrier writer(fx::join(fx::writerLines()));
  const auto proof = sealedWriter(writer);
  EXPECT_EQ(proof->transcriptDigest(), sha256Hex(fx::join(fx::writerLines())));
}

// The writer's digests reach the verifier guest through the control folder;
// a verifier that still passes by its own reckoning but read back other
// contents is this target's verify mismatch, not a broken transcript.
TEST_F(CarrierLifecycleTest, AReadBackOtherThanTheWritersDigestsIsTheTargetsVerifyMismatch) {
  // Stands in for the folder through which the writer's digests reach the verifier guest.
  const testing::TemporaryFolder control("morve-control");
  ::chmod(control.path().c_str(), 0700);
  struct stat folder {};
  // The folder's device, inode and owner go into the context next to its path, so all of them must
  // come from this one folder. Its mode is set before this.
  ASSERT_EQ(::stat(control.path().c_str(), &folder), 0);
  context_.source.controlPath = control.path().string();
  context_.source.controlDevice = folder.st_dev;
  context_.source.controlInode = folder.st_ino;
  context_.source.requestingUID = folder.st_uid;

  TestCarrier writer(fx::join(fx::writerLines()));
  // Sealing the writer is what publishes the digests file, so the file can be read only after this
  // line.
  sealedWriter(writer);
  const std::map<std::string, std::string> written = {{"a/b", fx::fileHash}};
  std::ifstream published(control.path() / std::string(V2CarrierRendezvousRegistry::writerDigestsName));
  // A file that could not be opened gives an empty string, which then fails the comparison below.
  const std::string document{std::istreambuf_iterator<char>(published), {}};
  // The expected text comes from the registry's own function: the test fixes where the document
  // lies and which values it carries, not its layout.
  EXPECT_EQ(document, V2CarrierRendezvousRegistry::writerDigestsDocument(fx::operation(), fx::manifestDigest, written));

  onQueue([&] { registry_->enableVerifierAfterDurableWriterRelease(fx::operation()); });
  std::vector<std::string> lines = fx::detailedVerifierLines();
  // Swaps the hash in the VERIFY_FILE lines alone and keeps its length. The rest of the transcript
  // stays as a passing verifier prints it, so the mismatch can be noticed only against the
  // writer's hashes.
  for (std::string& line : lines) {
    // The search runs before the condition; without the npos check, replace would throw on a line
    // that has no hash.
    if (const std::size_t at = line.find(fx::fileHash); line.starts_with("ALPHA_EVENT VERIFY_FILE") && at != line.npos) {
      line.replace(at, fx::fileHash.size(), std::string(64, 'c'));
    }
  }
  TestCarrier verifier(fx::join(lines));
  admit(verifier, "verify");
  lend("verify");
  verifier.report();
  verifier.go();
  verifier.waitForExit();
  // Any standard exception counts, so the test does not fix its type. What kind of failure it was
  // is settled by the reason asked for below.
  EXPECT_TRUE(onQueue([&] {
    try {
      registry_->sealVerifierAfterObservedExit(binding_);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  })) << "no verify proof for contents the writer did not write";
  // Asked after the failed seal, with the verifier already exited; the failure is put down to the
  // target.
  EXPECT_EQ(onQueue([&] { return registry_->targetFailureReasonAfterObservedExit(binding_); }),
            std::optional<std::string>("TARGET_VERIFY_MISMATCH"));
}

TEST_F(CarrierLifecycleTest, CancelAfterTheWriterDrainsAnUnlentVerifier) {
  {
    TestCarrier writer(fx::join(fx::writerLines()));
    sealedWriter(writer);
  }
  onQueue([&] { registry_->enableVerifierAfterDurableWriterRelease(fx::operation()); });
  TestCarrier verifier(fx::join(fx::detailedVerifierLines()));
  admit(verifier, "verify");
  EXPECT_EQ(errorOnQueue([&] { registry_->cancelCompletedWriterBeforeVerifier(binding_); }),
            Code::outOfOrder)
      << "a verifier is registered";
  // The half-close makes the waiting verifier read the end of its channel
  // and leave without a target.
  bool drained = false;
  // At most 500 rounds with 10 ms of sleep, about five seconds, so a verifier that never leaves
  // fails the test and does not hang it. The sleep is outside the queued work, which leaves the
  // queue free between rounds.
  for (int tick = 0; tick < 500 && !drained; ++tick) {
    drained = onQueue([&] { return registry_->drainUnstartedVerifierForCancel(fx::operation()); });
    if (!drained) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(drained);
  // Zero bytes is the end of the channel: the child got no binding record.
  EXPECT_EQ(verifier.report().recordBytes, 0);
  // The same call was refused with outOfOrder above; it is accepted now because the verifier has
  // been drained.
  const auto cancelled =
      onQueue([&] { return registry_->cancelCompletedWriterBeforeVerifier(binding_); });
  EXPECT_EQ(cancelled->role(), "cancelled-write-after-complete");
  // The proof just made is kept by the registry and handed out again as the same object.
  EXPECT_EQ(onQueue([&] { return registry_->cancelledHostReturnProducerProof(fx::operation()); }),
            cancelled);
  EXPECT_EQ(errorOnQueue([&] { registry_->successHostReturnProducerProof(fx::operation()); }),
            Code::outOfOrder);
  // The cancel has withdrawn the earlier enabling, so a new verifier is refused in the same way as
  // one that came before enabling.
  TestCarrier late(fx::join(fx::detailedVerifierLines()));
  EXPECT_EQ(errorOnQueue([&] {
              registry_->admit(binding_, late.facts("verify"), "verify", late.takeChannel());
            }),
            Code::invalidRequest)
      << "the verifier is no longer enabled";
}

// Three of the cases fail after the carrier has been matched and use up its registration. The
// fourth names a role that is not registered, is refused before that, and leaves the writer free
// to be lent to.
TEST_F(CarrierLifecycleTest, LendingRefusalsLeaveTheRegistrationSpent) {
  struct Case {
    const char* name;
    // Takes the registry as a parameter because each case runs against one of its own, not against
    // the fixture's.
    std::function<void(V2CarrierRendezvousRegistry&)> lend;
    // The place in the code that must log the refusal. Two cases can share an error code, so the
    // site tells which check refused.
    const char* site;
    Code expected;
  };
  const std::vector<Case> cases = {
      {"size of zero makes no lease",
       [&](auto& r) { r.handoffRetainedFD(readWrite_.get(), loop_->device(), 0, 512, "write"); },
       "V2CarrierRendezvous_handoffRetainedFD_12", Code::productionUnavailable},
      {"a writer is never lent a read-only descriptor",
       [&](auto& r) {
         r.handoffRetainedFD(readOnly_.get(), loop_->device(), loop_->bytes(), 512, "write");
       },
       "V2CarrierRendezvous_handoffRetainedFD_13", Code::productionUnavailable},
      {"another device number",
       [&](auto& r) {
         r.handoffRetainedFD(readWrite_.get(), loop_->device() + 1, loop_->bytes(), 512, "write");
       },
       "V2CarrierRendezvous_handoffRetainedFD_13", Code::productionUnavailable},
      {"role of another carrier",
       [&](auto& r) {
         r.handoffRetainedFD(readOnly_.get(), loop_->device(), loop_->bytes(), 512, "verify");
       },
       "V2CarrierRendezvous_handoffRetainedFD_10", Code::replay},
  };
  for (const auto& c : cases) {
    // A fresh core and registry for each case, so a registration spent in one case cannot cause
    // the refusal in the next.
    CoreHarness harness;
    auto registry = std::make_shared<V2CarrierRendezvousRegistry>(harness.core());
    TestCarrier writer(fx::join(fx::writerLines()));
    harness.onQueue([&] {
      // No binding check here, unlike in SetUp: each of these registries sees binding_ alone.
      registry->setProducerContextSource([this](const auto&) { return context_; });
      registry->admit(binding_, writer.facts("write"), "write", writer.takeChannel());
      const LogCapture capture;
      EXPECT_EQ(brokerErrorOf([&] { c.lend(*registry); }), c.expected) << c.name;
      EXPECT_TRUE(logged(capture, std::string("site=") + c.site)) << c.name;
      // Whatever failed after the admission, the registration is spent.
      EXPECT_EQ(brokerErrorOf([&] {
                  registry->handoffRetainedFD(readWrite_.get(), loop_->device(), loop_->bytes(),
                                              512, "write");
                }),
                c.expected == Code::replay ? std::optional<Code>() : std::optional(Code::replay))
          << c.name;
    });
  }

  // A carrier that has exited is refused at admission.
  TestCarrier gone(fx::join(fx::writerLines()));
  // The process is still alive at this point and its admission succeeds. It is killed afterwards,
  // and it is the lending that meets the dead carrier and gives replay.
  admit(gone, "write");
  ::kill(gone.pid(), SIGKILL);
  // The exit has to be observed first; otherwise the lending below could still find the process
  // running.
  gone.waitForExit();
  EXPECT_EQ(errorOnQueue([&] {
              registry_->handoffRetainedFD(readWrite_.get(), loop_->device(), loop_->bytes(), 512,
                                           "write");
            }),
            Code::replay);
  // Teardown is possible without any seal once the registered carrier has exited.
  EXPECT_TRUE(onQueue([&] { return registry_->canTeardown(fx::operation()); }));
  onQueue([&] { registry_->teardownAfterObservedExit(fx::operation()); });
}

}  // namespace
}  // namespace morve
