// Marnock as a whole program inside an application bundle: it loads Lunket
// from the bundle's Frameworks folder, observes its target (a USB stick
// described over a real loop device), asks the broker's authorization
// service for the form, freezes the source, writes the job's configuration,
// starts the bundle's runtime client (here the scripted client) on its slot
// socket and ends with the report and its status.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "coordinator/running_jobs.h"
#include "coordinator/tests/program_run.h"
#include "core/protocol/machine_batch.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/authz_service.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kStickBytes = 3ULL * 1024 * 1024 * 1024;

class MarnockProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "loop devices and the authorization service need root";
    std::string whyNot;
    loop_ = testing::LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    stick_ = std::make_unique<testing::FakeUsbDisk>(*loop_);

    // The bundle: Marnock, Lunket, the report writer, the runtime client and
    // its guest images.
    const fs::path contents = root_.path() / "App.app/Contents";
    marnock_ = contents / "Helpers/Marnock";
    testing::copyProgram(MORVE_TEST_MARNOCK, marnock_);
    testing::copyProgram(MORVE_TEST_LUNKET, contents / "Frameworks/libLunket.so");
    testing::copyProgram(MORVE_TEST_PELLORY, contents / "Helpers/Pellory");
    testing::copyProgram(MORVE_TEST_SCRIPTED_CLIENT, contents / "Helpers/MorveRuntime.app/Contents/MacOS/Corvath");
    const fs::path guest = contents / "Helpers/MorveRuntime.app/Contents/Resources/guest";
    fs::create_directories(guest);
    for (const char* image : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio"}) std::ofstream(guest / image) << image;
    fs::create_directories(root_.path() / "run/morve");
    service_ = AuthorizationService::start(registry_, AuthorizationServicePolicy{.pkcheckPath = "/nonexistent/pkcheck"},
                                           authorizationServicePath());
    testing::writePackage(root_.path() / "source/FEATURE", testing::dcpPackage(testing::DcpStandard::smpte));
  }

  using Result = testing::ProgramRun;

  Result run(const std::vector<std::string>& extra = {}, const std::string& work = "work") {
    std::vector<std::string> arguments{marnock_.string(), "--source", (root_.path() / "source/FEATURE").string(),
                                       "--target", "sdb", "--mode", "Serial", "--filesystem", "ext3", "--label",
                                       "FEATURE", "--work", (root_.path() / work).string(),
                                       "--sysfs-root", stick_->sysfsRoot().string(),
                                       "--dev-root", stick_->nodePath().parent_path().string(),
                                       "--boot-id-file", stick_->bootIdPath().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return testing::runProgram(marnock_.string(), arguments, environment);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
  }

  // The job the runner would write: the stick under the operations the
  // target start snapshot named.
  MachineBatch::Job machineJob() const {
    return {.operationId = kOperation,
            .session = (root_.path() / "session").string(),
            .source = (root_.path() / "source/FEATURE").string(),
            .execution = "Serial",
            .filesystem = "ext3",
            .label = "FEATURE",
            .targets = {{.name = "sdb", .operationId = kJobOperation, .serialSHA256 = std::string(64, 'a')}},
            .sysfsRoot = stick_->sysfsRoot().string(),
            .devRoot = stick_->nodePath().parent_path().string(),
            .bootIdFile = stick_->bootIdPath().string()};
  }

  static constexpr const char* kOperation = "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b";
  static constexpr const char* kJobOperation = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50";

  testing::TemporarySystemRoot root_;
  std::unique_ptr<testing::LoopDevice> loop_;
  std::unique_ptr<testing::FakeUsbDisk> stick_;
  AuthorizationRegistry registry_;
  std::unique_ptr<AuthorizationService> service_;
  fs::path marnock_;
};

// The job folder of slot 0: <work>/operation-<batch>/job0, where the runtime
// client finds its evidence folder beside its configuration.
fs::path firstJobFolder(const fs::path& work) {
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path().filename().string().starts_with("operation-")) return entry.path() / "job0";
  }
  return work / "no-operation-folder";
}

TEST_F(MarnockProgram, RunsABatchOfOneToItsReport) {
  const Result result = run();
  EXPECT_EQ(result.status, 0) << result.output;
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output;
  for (const char* line : {"MORV target 1 (sdb): held for this batch; nothing written yet\n", "MORV target 1 (sdb): copying the DCP onto the drive\n",
                           "MORV target 1 (sdb): finished (success): written, verified and given back to this computer\n", "target 1 (sdb): success, 8192 bytes (0.0 MiB), verified, ",
                           "MORV passed: every drive was written, read back identical to the DCP and given back\n"}) {
    EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
  }
  EXPECT_EQ(testing::fileText(marnock_.parent_path() / "MorveRuntime.app/Contents/MacOS/Corvath.cycles"), "cycle\n")
      << "one new execution cycle before the batch";
  // The person's form in plain words: the daemon's and the machine's words
  // stay in the machine form.
  for (const char* code : {"MORV_PASS", "execution cycle", " refused: "}) {
    EXPECT_EQ(result.output.find(code), std::string::npos) << code << "\n" << result.output;
  }
  EXPECT_LT(result.output.find("MORV batch: the daemon is ready for this job"),
            result.output.find("MORV target 1 (sdb): starting its runtime client"))
      << result.output;
  const fs::path job = firstJobFolder(root_.path() / "work");
  // The report writer in the bundle wrote the target's diagnostic and text
  // report, and the batch engine took them.
  const std::string operation = Json::parse(testing::fileText(job / "S4_CONFIG.json"))
                                    .at("s4_job_context").at("key").at("operationId").get<std::string>();
  std::string lowerOperation = operation;
  std::transform(lowerOperation.begin(), lowerOperation.end(), lowerOperation.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Json diagnostic =
      Json::parse(testing::fileText(root_.path() / "work/sdb/diagnostics" / ("morv-" + lowerOperation + ".json")));
  EXPECT_EQ(diagnostic.at("final_result"), "SUCCESS");
  EXPECT_EQ(diagnostic.at("report_saved"), true);
  EXPECT_TRUE(diagnostic.contains("planned_payload_bytes"));
  EXPECT_NE(result.output.find("MORV target 1 (sdb): report written: " + (root_.path() / "work/sdb/reports/").string()),
            std::string::npos)
      << result.output;
  // The text report, in the folder named by its target, names the DCP the
  // user gave and the bytes the batch saw copied and read back.
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(root_.path() / "work/sdb/reports")) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_TRUE(reports.front().filename().string().ends_with("_FEATURE_MORV_Report.txt")) << reports.front();
  const std::string report = testing::fileText(reports.front());
  // This bundle carries no string tables: the rows are told by their place
  // (title, empty line, then row 6 the DCP name, 12 and 13 the volume label
  // and the order, 18 and 21 the bytes).
  std::vector<std::string> lines;
  std::istringstream text(report);
  for (std::string each; std::getline(text, each);) lines.push_back(each);
  ASSERT_EQ(lines.size(), 28U) << report;
  EXPECT_TRUE(lines[2 + 5].ends_with("\tFEATURE")) << lines[2 + 5];
  EXPECT_TRUE(lines[2 + 11].ends_with("\tFEATURE")) << "the volume label: " << lines[2 + 11];
  // The order is a word of the report's language: without tables it reads
  // as the unavailable text, where the raw "Serial" stood before.
  EXPECT_EQ(lines[2 + 12], "Translation unavailable\tTranslation unavailable") << "the order: " << lines[2 + 12];
  EXPECT_TRUE(lines[2 + 17].ends_with("\t8192")) << "copied: " << lines[2 + 17];
  EXPECT_TRUE(lines[2 + 20].ends_with("\t8192")) << "verified: " << lines[2 + 20];
  // Then the time before the format and the drive's return: every stage timed.
  for (const std::size_t row : {2U + 21, 2U + 22}) {
    EXPECT_TRUE(std::regex_search(lines[row], std::regex("\t[0-9]{2}:[0-9]{2}:[0-9]{2}$"))) << lines[row];
  }
  const std::string batchFolder = job.parent_path().filename().string();
  EXPECT_TRUE(Uuid::parse(batchFolder.substr(std::string("operation-").size())).has_value()) << batchFolder;
  EXPECT_EQ(testing::fileText(job / "control/VOLUME_LABEL_HEX"), "46454154555245\n")
      << "the writer's guest formats with the label it reads from the control share";
  EXPECT_TRUE(fs::exists(job / "control/REFERENCE_MANIFEST.json"))
      << "the source was frozen for the job's operation in its control folder";
  EXPECT_FALSE(fs::exists(root_.path() / "source/REFERENCE_MANIFEST.json")) << "nothing is written into the source";
  EXPECT_EQ(fs::status(job / "control").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string configuration = testing::fileText(job / "S4_CONFIG.json");
  const Json document = Json::parse(configuration);
  EXPECT_EQ(document.at("target_bsd_locator"), "sdb");
  EXPECT_EQ(document.at("s4_slot"), 0);
  EXPECT_EQ(document.at("selected_names"), Json::array({"FEATURE"}));
  EXPECT_EQ(document.at("s4_job_context").at("freezeDigest"), document.at("s4_batch_digest"));
  // The canonical batch every slot hands the broker: its digest is the
  // batch digest, and one Serial target is described in the plain form over
  // the job's own manifest.
  const std::optional<Bytes> canonical = base64DecodeStrict(document.at("canonical_batch").get<std::string>());
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(sha256Hex(ByteView(canonical->data(), canonical->size())), document.at("s4_batch_digest"));
  const Json batch = Json::parse(canonical->begin(), canonical->end());
  EXPECT_EQ(batch.at("batchId"), document.at("s4_job_context").at("key").at("batchId"));
  EXPECT_EQ(batch.at("execution"), "Serial");
  EXPECT_EQ(batch.at("sourceDigest"), document.at("manifest_digest"));
  EXPECT_EQ(batch.at("volumeLabelPolicy"), "UTF8-hex:" + document.at("volume_label_hex").get<std::string>());
  ASSERT_EQ(batch.at("targets").size(), 1u);
  EXPECT_EQ(batch.at("targets").at(0).at("capacity"), kStickBytes);
  EXPECT_EQ(batch.at("targets").at(0).at("stableDigest"), document.at("s4_job_context").at("target").at("stableDigest"));
  EXPECT_EQ(batch.at("targets").at(0).at("generation"), document.at("target_generation"));
  EXPECT_EQ(document.at("s4_job_context").at("target").at("stableDigest"), document.at("target_token_digest"))
      << "the job's target is the one the operation is bound to";
  EXPECT_EQ(batch.at("targets").at(0).at("serialSHA256"), document.at("target_identity").at("serialSHA256"));
  EXPECT_FALSE(batch.contains("sourceSnapshotDigest"));
  EXPECT_EQ(document.at("control_path"), (job / "control").string());
  EXPECT_EQ(document.at("profile_id"), "PROFILE_7_FEATURE");
  EXPECT_EQ(fs::status(job / "S4_CONFIG.json").permissions() & fs::perms::others_read,
            fs::perms::none);
}

TEST_F(MarnockProgram, ARefusedExecutionCycleStartsNoClient) {
  std::ofstream(marnock_.parent_path() / "MorveRuntime.app/Contents/MacOS/Corvath.refuse-cycle") << "refused\n";
  const Result result = run();
  EXPECT_EQ(result.status, 70) << result.output;
  EXPECT_NE(result.output.find("MARNOCK_FAIL the daemon did not begin a new execution cycle"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("The daemon did not begin a new job, and no other job of this product runs on this "
                               "computer"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("starting its runtime client"), std::string::npos) << result.output;
}

// A second MORV while one runs: the daemon refuses its execution cycle, and
// the words say whose job runs, as the process table shows it to anyone:
// a MORV, its user, how many drives, its start and its batch.
TEST_F(MarnockProgram, ARefusedExecutionCycleNamesTheJobThatRuns) {
  const fs::path client = fs::canonical(marnock_.parent_path() / "MorveRuntime.app/Contents/MacOS/Corvath");
  std::ofstream(client.string() + ".hold-at-copy") << "hold\n";
  Result first;
  std::thread running([&] { first = run(); });
  // The first batch's client holds its copy until told to go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::vector<RunningJob> jobs;
  while ((jobs = runningJobs(client.string())).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path job = firstJobFolder(root_.path() / "work");
  const auto release = [&] {
    std::ofstream((job / "S4_CONFIG.json").string() + ".go") << "go\n";
    running.join();
  };
  if (jobs.size() != 1) {
    release();
    FAIL() << "the first batch's client was not seen running\n" << first.output;
  }
  const std::string batch = job.parent_path().filename().string().substr(std::string_view("operation-").size());
  EXPECT_EQ(jobs.front().batch, batch);
  EXPECT_EQ(jobs.front().operation, "MORV");
  EXPECT_EQ(jobs.front().targets, 1u);

  std::ofstream(client.string() + ".refuse-cycle") << "refused\n";
  const Result refused = run({}, "work-second");
  release();
  EXPECT_EQ(refused.status, 70) << refused.output;
  const std::regex words("Another job is running on this computer: a MORV by you \\(root\\) on 1 drive, started "
                         "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT[-+:0-9]* \\(batch " + batch +
                         "\\)\\. The daemon runs one job at a time: wait until it ends, or cancel it, then start "
                         "again\\.\n(MARNOCK_SERVICE_RECOVERY_FAILED [^\n]*\n)?MARNOCK_FAIL the daemon did not begin a "
                         "new execution cycle");
  EXPECT_TRUE(std::regex_search(refused.output, words)) << refused.output;
  // The sentence comes first, where the person reads: no failure line before it.
  EXPECT_LT(refused.output.find("Another job is running on this computer"), refused.output.find("MARNOCK_"))
      << refused.output;
  EXPECT_EQ(first.status, 0) << first.output;
}

// Each job's configuration pins the bundle's guest images, each by its own
// digest: hashed while the source is checked, they reach the jobs unmixed.
TEST_F(MarnockProgram, EveryJobPinsTheGuestImagesByTheirDigests) {
  const Result result = run();
  ASSERT_EQ(result.status, 0) << result.output;
  const Json configuration = Json::parse(testing::fileText(firstJobFolder(root_.path() / "work") / "S4_CONFIG.json"));
  const struct {
    const char* key;
    const char* image;
  } pinned[] = {{"runtime_kernel_sha256", "vmlinuz"},
                {"runtime_write_initrd_sha256", "initrd-writer.cpio"},
                {"runtime_verify_initrd_sha256", "initrd-verifier.cpio"}};
  for (const auto& [key, image] : pinned) {
    EXPECT_EQ(configuration.at(key), sha256Hex(asBytes(std::string(image)))) << key;
  }
}

// A guest image the bundle lacks is told after the source's verdict, as the
// bundle's own failure, and no execution cycle begins; a source that is
// refused as well ends with the source's refusal alone.
TEST_F(MarnockProgram, AMissingGuestImageIsToldAfterTheSourceVerdict) {
  fs::remove(marnock_.parent_path() / "MorveRuntime.app/Contents/Resources/guest/initrd-verifier.cpio");
  const Result missing = run();
  EXPECT_NE(missing.status, 0) << missing.output;
  const std::size_t fits = missing.output.find("fits every target");
  const std::size_t image = missing.output.find("GUEST_IMAGE_UNAVAILABLE");
  ASSERT_NE(fits, std::string::npos) << missing.output;
  ASSERT_NE(image, std::string::npos) << missing.output;
  EXPECT_LT(fits, image) << missing.output;
  EXPECT_EQ(missing.output.find("began a new execution cycle"), std::string::npos) << missing.output;
  EXPECT_FALSE(fs::exists(marnock_.parent_path() / "MorveRuntime.app/Contents/MacOS/Corvath.cycles"));

  fs::remove_all(root_.path() / "source/FEATURE");
  fs::create_directories(root_.path() / "source/FEATURE");
  std::ofstream(root_.path() / "source/FEATURE/notes.txt") << "no DCP here\n";
  const Result refused = run();
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output.find("GUEST_IMAGE_UNAVAILABLE"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("fits every target"), std::string::npos) << refused.output;
}

// The daemon holds its service for an append whose client went away: the
// refused cycle is asked again once the service is recovered, and the batch
// runs.
TEST_F(MarnockProgram, AnExecutionCycleHeldUntilTheServiceIsRecoveredBeginsAfterTheRecovery) {
  const fs::path client = marnock_.parent_path() / "MorveRuntime.app/Contents/MacOS/Corvath";
  std::ofstream(client.string() + ".held") << "held\n";
  const Result result = run();
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(testing::fileText(client.string() + ".cycles"), "cycle\nrecovery\ncycle\n");
  const std::size_t recovered = result.output.find("MORV batch: the daemon's service was recovered");
  ASSERT_NE(recovered, std::string::npos) << result.output;
  EXPECT_LT(recovered, result.output.find("MORV batch: the daemon is ready for this job")) << result.output;
}

TEST_F(MarnockProgram, WithoutAnAuthorizationNothingIsWritten) {
  service_.reset();
  const Result result = run();
  EXPECT_NE(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find(": writing"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("MORV FAILED: "), std::string::npos) << result.output;
}

// Marnock in machine mode over real pipes: the test is the runner, writing
// commands and reading one event line at a time.
class MachineRun {
 public:
  MachineRun(const fs::path& marnock, const fs::path& jobFile, const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int log = ::open((jobFile.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    process_.emplace(ChildProcess::spawn(
        marnock.string(), {.arguments = {marnock.string(), "machine", "--job", jobFile.string()},
                           .environment = environment,
                           .descriptors = {{0, in[0]}, {1, out[1]}, {2, log}}}));
    ::close(in[0]);
    ::close(out[1]);
    ::close(log);
    commands_ = in[1];
    events_ = out[0];
  }
  ~MachineRun() {
    if (commands_ >= 0) ::close(commands_);
    if (events_ >= 0) ::close(events_);
  }

  void send(const MachineBatch::Command& command) {
    const std::string line = command.toJson().dump() + "\n";
    EXPECT_EQ(::write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void closeCommands() {
    ::close(commands_);
    commands_ = -1;
  }
  void closeEvents() {
    ::close(events_);
    events_ = -1;
  }
  // The next event line; null at the end of the events.
  Json next() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        Json line = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        seen_.push_back(line);
        return line;
      }
      char chunk[4096];
      const ssize_t count = ::read(events_, chunk, sizeof chunk);
      if (count <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }
  // Events up to and with the first named `name`, which it returns.
  Json until(std::string_view name) {
    for (Json line = next(); !line.is_null(); line = next()) {
      if (MachineBatch::eventName(line) == name) return line;
    }
    return nullptr;
  }
  int status() {
    const ExitStatus status = process_->wait();
    return status.kind == ExitStatus::Kind::exited ? status.value : -1;
  }
  std::vector<Json> seen(std::string_view name) const {
    std::vector<Json> found;
    for (const Json& line : seen_) {
      if (MachineBatch::eventName(line) == name) found.push_back(line);
    }
    return found;
  }
  pid_t pid() const { return process_->pid(); }

 private:
  std::optional<ChildProcess> process_;
  int commands_ = -1;
  int events_ = -1;
  std::string buffer_;
  std::vector<Json> seen_;
};

class MarnockMachine : public MarnockProgram {
 protected:
  fs::path writeJob(const MachineBatch::Job& job) {
    const fs::path path = root_.path() / "session" / MachineBatch::kJobFileName;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << job.toJson().dump();
    return path;
  }
  MachineRun start(const MachineBatch::Job& job) { return MachineRun(marnock_, writeJob(job), environment()); }
  fs::path operationFolder() const { return root_.path() / "session" / (std::string("operation-") + kOperation); }
};

TEST_F(MarnockMachine, RunsTheJobAfterGoUnderTheSnapshotsOperationsAndSaysEveryStep) {
  MachineRun run = start(machineJob());
  const Json planned = run.until(MachineBatch::event::planned);
  ASSERT_FALSE(planned.is_null()) << testing::fileText(root_.path() / "session/MACHINE_JOB.json.log");
  EXPECT_EQ(planned.at("batchId"), kOperation);
  EXPECT_EQ(planned.at("sourceNames"), Json::array({"FEATURE"}));
  EXPECT_EQ(planned.at("filesystem"), "EXT3");
  ASSERT_EQ(planned.at("targets").size(), 1u);
  EXPECT_EQ(planned.at("targets").at(0).at("operationId"), kJobOperation);
  EXPECT_EQ(planned.at("targets").at(0).at("capacity"), kStickBytes);
  EXPECT_EQ(planned.at("requester").at("pid"), run.pid()) << "the requester is Marnock itself";
  EXPECT_FALSE(fs::exists(operationFolder() / "job0")) << "nothing is prepared before go";

  run.send({.kind = MachineBatch::CommandKind::go, .requestId = "REQUEST", .requestDigest = std::string(64, '1')});
  const Json activation = run.until(MachineBatch::event::activation);
  ASSERT_FALSE(activation.is_null());
  EXPECT_EQ(activation.at("request"), (Json{{"schema", "morve_morv_activation_request_v1"},
                                            {"requestId", "REQUEST"},
                                            {"requestDigest", std::string(64, '1')},
                                            {"batchId", kOperation},
                                            {"batchDigest", planned.at("batchDigest")},
                                            {"requester", planned.at("requester")}}));
  const Json finished = run.until(MachineBatch::event::finished);
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(run.status(), 0);
  EXPECT_EQ(finished.at("passed"), true);
  EXPECT_EQ(finished.at("targets").at(0).at("result"), "success");
  std::vector<std::string> stages;
  for (const Json& stage : run.seen(MachineBatch::event::stage)) {
    EXPECT_EQ(stage.at("operationId"), kJobOperation);
    stages.push_back(stage.at("stage"));
  }
  EXPECT_NE(std::find(stages.begin(), stages.end(), "COPYING"), stages.end());
  const std::vector<Json> reports = run.seen(MachineBatch::event::report);
  ASSERT_EQ(reports.size(), 1u);
  // In the job's folder, where the application reads a target's report
  // and the timings of its diagnostic.
  const fs::path report = reports.front().at("path").get<std::string>();
  EXPECT_TRUE(fs::exists(report));
  EXPECT_EQ(report.parent_path(), operationFolder() / "job0/reports");
  EXPECT_EQ(report.extension(), ".txt");
  EXPECT_EQ(fs::path(reports.front().at("diagnosticPath").get<std::string>()),
            operationFolder() / "job0/diagnostics" / (std::string("morv-") + kJobOperation + ".json"));
  ASSERT_EQ(run.seen(MachineBatch::event::returned).size(), 1u);
  EXPECT_EQ(run.seen(MachineBatch::event::returned).front().at("result"), "success");
  // Where the application's stop requests find the job.
  const Json configuration = Json::parse(testing::fileText(operationFolder() / "job0/S4_CONFIG.json"));
  EXPECT_EQ(configuration.at("operation_uuid"), kJobOperation);
}

TEST_F(MarnockMachine, WithoutGoNothingIsPreparedOrWritten) {
  const std::vector<std::pair<const char*, std::function<void(MachineRun&)>>> endings{
      {"cancel", [](MachineRun& run) { run.send({.kind = MachineBatch::CommandKind::cancel}); }},
      {"a target's cancel", [](MachineRun& run) {
         run.send({.kind = MachineBatch::CommandKind::cancelTarget, .operationId = kJobOperation});
       }},
      {"the end of the commands", [](MachineRun& run) { run.closeCommands(); }}};
  for (const auto& [why, end] : endings) {
    SCOPED_TRACE(why);
    MachineRun run = start(machineJob());
    ASSERT_FALSE(run.until(MachineBatch::event::planned).is_null());
    end(run);
    const Json finished = run.until(MachineBatch::event::finished);
    ASSERT_FALSE(finished.is_null());
    EXPECT_EQ(run.status(), 1);
    EXPECT_EQ(finished.at("batchState"), "cancelled");
    EXPECT_EQ(finished.at("targets").at(0).at("result"), "skipped");
    EXPECT_TRUE(run.seen(MachineBatch::event::activation).empty());
    EXPECT_FALSE(fs::exists(operationFolder() / "job0"));
    EXPECT_FALSE(fs::exists(marnock_.parent_path() / "MorveRuntime.app/Contents/MacOS/Corvath.cycles"));
  }
}

// The runner stops reading in the middle of the batch: Marnock is not
// ended by its next event line and runs the batch it holds to its end.
TEST_F(MarnockMachine, ARunnerThatStopsReadingDoesNotEndTheBatch) {
  MachineRun run = start(machineJob());
  ASSERT_FALSE(run.until(MachineBatch::event::planned).is_null());
  run.closeEvents();
  run.send({.kind = MachineBatch::CommandKind::go, .requestId = "REQUEST", .requestDigest = std::string(64, '1')});
  EXPECT_EQ(run.status(), 0) << testing::fileText(root_.path() / "session/MACHINE_JOB.json.log");
  EXPECT_NE(testing::fileText(root_.path() / "session/MACHINE_JOB.json.log").find("MORV_PASS"), std::string::npos);
}

TEST_F(MarnockMachine, ARefusedSourceOrAJobOutOfFormEndsWithItsEvent) {
  MachineBatch::Job notADcp = machineJob();
  notADcp.source = (root_.path() / "session").string();
  MachineBatch::Job badLabel = machineJob();
  badLabel.label = "no spaces";
  MachineBatch::Job unseenStick = machineJob();
  unseenStick.source.clear();
  unseenStick.sourceStick = "sdz";
  MachineBatch::Job parallelFromStick = unseenStick;
  parallelFromStick.execution = "Parallel";
  parallelFromStick.targets.push_back(
      {.name = "sdc", .operationId = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51", .serialSHA256 = std::string(64, 'b')});
  const struct {
    const char* why;
    MachineBatch::Job job;
    std::string_view event;
    int status;
    std::string reason;
  } cases[] = {{"no DCP", notADcp, MachineBatch::event::refused, 65, "DCP_"},
               {"a label Marnock refuses", badLabel, MachineBatch::event::failed, 64, "MARNOCK_USAGE"},
               {"a source stick the device tree does not show", unseenStick, MachineBatch::event::refused, 65,
                "SOURCE_NOT_A_USB_DISK: sdz"},
               {"a Parallel batch from a stick", parallelFromStick, MachineBatch::event::failed, 64,
                "MARNOCK_USAGE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MachineRun run = start(c.job);
    const Json line = run.next();
    EXPECT_EQ(MachineBatch::eventName(line), c.event) << line;
    EXPECT_TRUE(line.value("reason", "").starts_with(c.reason)) << line;
    EXPECT_EQ(run.status(), c.status);
    EXPECT_TRUE(run.next().is_null()) << "nothing after it";
  }
}

// The inspection of a stick's packages as the runner asks for it: a name
// the device tree does not show is refused before any reader starts, and a
// name that is no kernel name is no request at all.
TEST_F(MarnockMachine, AnInspectionOfAStickTheTreeDoesNotShowIsRefused) {
  const struct {
    const char* name;
    std::string_view event;
    int status;
    std::string reason;
  } cases[] = {{"sdz", MachineBatch::event::refused, 65, "SOURCE_NOT_A_USB_DISK: sdz"},
               {"../sdb", MachineBatch::event::failed, 64, "MARNOCK_USAGE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result run = testing::runProgram(
        marnock_.string(),
        {marnock_.string(), "machine", "--inspect", c.name, "--sysfs-root", stick_->sysfsRoot().string(),
         "--dev-root", stick_->nodePath().parent_path().string(), "--boot-id-file", stick_->bootIdPath().string()},
        environment());
    EXPECT_EQ(run.status, c.status) << run.output;
    std::istringstream lines(run.output);
    Json event;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("{")) event = Json::parse(line);
    }
    EXPECT_EQ(MachineBatch::eventName(event), c.event) << run.output;
    EXPECT_TRUE(event.value("reason", "").starts_with(c.reason)) << run.output;
  }
}

}  // namespace
}  // namespace morve::coordinator
