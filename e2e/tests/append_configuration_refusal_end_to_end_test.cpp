// The installed runtime client refuses an append configuration out of form
// before it calls the broker at all: each bad configuration below is one
// fault in the configuration Marnock's append mode writes (made here by the
// same planning code over a stick of the installed root), and Corvath,
// run with --append-single as the session user in a login session beside
// the running daemon, ends with status 1 and exactly its cause and failure
// lines; nothing else is printed, and the daemon's state is untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "coordinator/append_plan.h"
#include "coordinator/batch_plan.h"
#include "coordinator/job_preparation.h"
#include "core/source/reference_manifest.h"
#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"
#include "platform/canonical_json.h"

namespace morve::e2e {
namespace {

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// owner and mode change. Any earlier content is cut off. A file that cannot be handed over throws,
// since the client runs as that user and has to read it.
void writeOwnedBySessionUser(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (::chown(path.c_str(), kSessionUser, kSessionUser) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot give " + path.string() + " to the session user");
  }
}

// Every file below the daemon's part of the root's /var, with its size and
// modification time: what a broker call would change.
std::map<std::string, std::string> daemonState(const fs::path& root) {
  // Keyed by path, so comparing two of these maps shows a file added or removed as well as one
  // changed.
  std::map<std::string, std::string> state;
  std::error_code error;
  // The error code form ends the walk quietly on an error instead of throwing; a root without var
  // gives an empty map.
  for (auto entry = fs::recursive_directory_iterator(root / "var", error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    struct stat status {};
    // A file the running daemon removes between the listing and this call is passed over. lstat
    // looks at a link itself, not at what it points to.
    if (::lstat(entry->path().c_str(), &status) != 0) continue;
    state[entry->path().string()] = std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                                    std::to_string(status.st_mtim.tv_nsec);
  }
  return state;
}

// plannedJob makes a configuration and phase manifest with no fault, the test spoils one of them,
// and only then are both written to disk for the client to read.
class AppendConfigurationRefusal : public AppendRoad {
 protected:
  // One small DCP to append and a blank stick.
  AppendConfigurationRefusal()
      : AppendRoad({.added = {"source", "MORVE_E2E_ADDED", "Morve added", 64ULL << 10, 16ULL << 10},
                    .firstStickHoldsA = false}) {}

  // The configuration and phase manifest Marnock's append mode writes for
  // appending the DCP onto the stick, in a job folder of the session user.
  struct Job {
    fs::path folder;
    std::string operation;
    // Kept as JSON in memory, with the manifest below, so that a fault can change either before it
    // is written.
    Json configuration;
    Json manifest;
  };
  // Plans a batch of one target, then derives both documents from its first job. Only the
  // reference manifest is written here, into the control folder. The two JSON documents are left
  // to the caller, which must write the phase manifest to APPEND_PHASES.json in the job folder,
  // the path the configuration is made with.
  Job plannedJob(const std::string& name) const {
    coordinator::AppendOptions options;
    options.source = dcpB_.string();
    options.target = sticks_->names().front();
    options.filesystem = "ext3";
    coordinator::Options planned;
    planned.source = options.source;
    planned.targets = {options.target};
    planned.mode = "Serial";
    planned.filesystem = options.filesystem;
    planned.label = "APPEND";
    coordinator::Bundle bundle;
    bundle.contents = root_->app() / "Contents";
    bundle.runtimeClient = root_->runtimeClient().string();
    // Two folders up from the client and across: a client at Contents/X/client gives
    // Contents/Resources/guest.
    bundle.guest = root_->runtimeClient().parent_path().parent_path() / "Resources/guest";
    bundle.kernelDigest = fileDigest(bundle.guest / "vmlinuz");
    bundle.writerDigest = fileDigest(bundle.guest / "initrd-writer.cpio");
    bundle.verifierDigest = fileDigest(bundle.guest / "initrd-verifier.cpio");

    Job job;
    job.folder = root_->userFolder(name);
    const fs::path control = job.folder / "control";
    fs::create_directories(control);
    const SystemRootScope scope(root_->path());
    const coordinator::AppendSource source = coordinator::checkAppendSource(options);
    const coordinator::BatchPlan plan = coordinator::planBatch(planned, source.frozen);
    const coordinator::PlannedJob& first = plan.jobs.front();
    job.operation = first.job.operationId;
    writeOwnedBySessionUser(control / V2ReferenceManifest::fileName,
                            std::string(first.manifest.bytes.begin(), first.manifest.bytes.end()));
    // st_rdev tells the device itself, while st_dev and st_ino tell the node's own file, so the
    // facts below take all three from one stat.
    struct stat device {};
    if (::stat(sticks_->loopDevice(0).c_str(), &device) != 0) throw std::runtime_error("cannot observe the stick");
    const coordinator::AppendCarrierFacts facts{.uid = kSessionUser,
                                                .gid = kSessionUser,
                                                .rdev = static_cast<std::uint64_t>(device.st_rdev),
                                                .bytes = first.job.target.capacity,
                                                .node = sticks_->loopDevice(0),
                                                .nodeDevice = static_cast<std::uint64_t>(device.st_dev),
                                                .nodeInode = static_cast<std::uint64_t>(device.st_ino),
                                                .kernel = (bundle.guest / "vmlinuz").string(),
                                                .payload = dcpB_.string()};
    job.manifest = coordinator::appendPhaseManifest(first, coordinator::appendPhaseImages(bundle.contents), facts,
                                                    coordinator::profileDigestOf(plan));
    job.configuration = coordinator::appendConfiguration(plan, source, bundle, options.target, control,
                                                         job.folder / "APPEND_PHASES.json");
    if (::chown(control.c_str(), kSessionUser, kSessionUser) != 0 || ::chmod(control.c_str(), 0700) != 0) {
      throw std::runtime_error("cannot give the control folder to the session user");
    }
    return job;
  }
};

TEST_F(AppendConfigurationRefusal, RefusesEachFaultBeforeAnyBrokerCallWithItsCause) {
  struct Case {
    const char* what;
    std::function<void(Job&)> fault;
    const char* cause;
  };
  // Each fault changes one thing in an otherwise unchanged job, so the cause that is printed can
  // come from that alone. erase(5) takes the sixth of the phases, counted from 0, and leaves five.
  const std::vector<Case> cases{
      {"no phase manifest", [](Job& job) { job.configuration.erase("append_phase_manifest"); },
       "no text \"append_phase_manifest\""},
      {"a phase manifest of five phases", [](Job& job) { job.manifest["phases"].erase(5); },
       "the phase manifest holds no six phases"},
      {"a phase manifest of another operation",
       [](Job& job) { job.manifest["operationId"] = "11111111-2222-4333-8444-555555555555"; },
       "the phase manifest is another operation's"},
      {"a target digest of 63 characters",
       [](Job& job) {
         // get_ref gives the string inside the document, not a copy, so dropping its last
         // character changes the configuration itself.
         std::string& digest = job.configuration["s4_job_context"]["target"]["stableDigest"].get_ref<std::string&>();
         digest.pop_back();
       },
       "the progress binding is out of form"},
      {"a source document that is no asset map, packing list or playlist",
       [](Job& job) { job.configuration["append_source_xml"]["MORVE_E2E_ADDED/run.sh"] = "ZWNobwo="; },
       "a source document that is no asset map, packing list or playlist"},
      {"a job context that is not in append mode", [](Job& job) { job.configuration["s4_job_context"]["mode"] = "morv"; },
       "a job context that is not in append mode"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A fresh job for each case, in its own folder refused-0 to refused-5, so no fault carries
    // over to the next.
    Job job = plannedJob("refused-" + std::to_string(index++));
    c.fault(job);
    const fs::path configuration = job.folder / "APPEND_CONFIG.json";
    // Written after the fault is made. In the first case this file is there all the same: only the
    // configuration's entry for it is gone.
    writeOwnedBySessionUser(job.folder / "APPEND_PHASES.json", job.manifest.dump());
    writeOwnedBySessionUser(configuration, job.configuration.dump());
    // Taken after planning and just before the client starts, so what the test itself writes
    // cannot show up as a difference.
    const std::map<std::string, std::string> stateBefore = daemonState(root_->path());

    const ClientRun run = runRuntimeClient(*root_, {"--append-single", configuration.string()});
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.output;
    // The whole output is compared, so one further line fails the case too.
    EXPECT_EQ(run.output, "V2_SIGNED_RUNTIME_CLIENT_FAIL_CAUSE append configuration: " + std::string(c.cause) +
                              "\nV2_SIGNED_RUNTIME_CLIENT_FAIL invalidRequest\n")
        << c.what;
    EXPECT_EQ(daemonState(root_->path()), stateBefore) << c.what << ": the daemon's state changed";
    EXPECT_EQ(daemon_->log().find(job.operation), std::string::npos) << c.what << ": the daemon heard of the operation";
  }
  EXPECT_TRUE(daemon_->running());
  EXPECT_TRUE(sticks_->released(0));
}

}  // namespace
}  // namespace morve::e2e
