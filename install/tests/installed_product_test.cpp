// The product as `cmake --install` lays it out under a system root: every
// program where the others look for it, the code manifest that names them
// verifying under the installed key and matching the installed files, the
// daemon's unit in both its places, and the installed daemon starting from
// that root and serving its sockets.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/model/broker_signature_policy.h"
#include "platform/codeid.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::fileText;

const fs::path kProductFolder = MORVE_TEST_PRODUCT_FOLDER;
const fs::path kApp = MORVE_TEST_APP_BUNDLE;
const fs::path kRuntime = MORVE_TEST_RUNTIME_BUNDLE;

// Environment of the children: the sanitizers' settings pass through.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

class InstalledProduct : public ::testing::Test {
 protected:
  // One installation for the whole suite: it copies the guest images too.
  static void SetUpTestSuite() {
    root_ = new testing::TemporaryFolder("morve-installed-product");
    ::chmod(root_->path().c_str(), 0755);
    ChildProcess install = ChildProcess::spawn(
        MORVE_TEST_CMAKE, {.arguments = {"cmake", "--install", MORVE_TEST_BUILD_FOLDER},
                           .environment = childEnvironment({"MORVE_SYSROOT=" + root_->path().string()})});
    const std::optional<ExitStatus> status = install.waitFor(std::chrono::seconds(180));
    installed_ = status && status->succeeded();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(installed_) << "cmake --install into the system root failed"; }

  static fs::path at(const fs::path& location) { return root_->path() / location.relative_path(); }

  static std::string fileHash(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return sha256OfOpenFile(fd.get());
  }

  static testing::TemporaryFolder* root_;
  static bool installed_;
};

testing::TemporaryFolder* InstalledProduct::root_ = nullptr;
bool InstalledProduct::installed_ = false;

// Every program of the product, where it lies on a machine, and its code
// identifier.
struct Program {
  fs::path location;
  std::string identifier;
};

std::vector<Program> productPrograms() {
  std::vector<Program> programs{
      {kRuntime / "Contents/MacOS/Corvath", std::string(V2BrokerConstants::appID)},
      {kRuntime / "Contents/Library/PrivilegedHelperTools/Quenlow", std::string(V2BrokerConstants::serviceID)},
      {kRuntime / "Contents/Library/Helpers/Tessmoor", std::string(V2BrokerConstants::sourceProducerID)},
      {kRuntime / "Contents/Library/Helpers/Riskal", "Riskal"},
      {"/usr/libexec/morve-authopen", "morve-authopen"},
      {kApp / "Contents/Frameworks/libLunket.so", "Lunket"},
      {kApp / "Contents/Helpers/Wembry", "Wembry"},
      {kApp / "Contents/Helpers/Tozzle", "Tozzle"},
      {kApp / "Contents/Helpers/Hathel.app/Contents/Library/Helpers/Sabrette", "Sabrette"},
      {kApp / "Contents/Helpers/Hathel.app/Contents/MacOS/Hathel", "Hathel"},
  };
  if (MORVE_TEST_WITH_CARRIERS) {
    programs.push_back({kRuntime / "Contents/Library/Helpers/Falvane", std::string(V2BrokerConstants::carrierID)});
    programs.push_back({kRuntime / "Contents/Library/Helpers/Drisk", std::string(V2BrokerConstants::verifierID)});
  }
  if (MORVE_TEST_WITH_COORDINATOR) programs.push_back({kApp / "Contents/Helpers/Marnock", "Marnock"});
  return programs;
}

// The names of the sections of the ELF file at `path` (64-bit, this
// machine's byte order, as every program of the build is).
std::vector<std::string> elfSectionNames(const fs::path& path) {
  const std::string image = fileText(path);
  Elf64_Ehdr header{};
  if (image.size() < sizeof header || image.compare(0, SELFMAG, ELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << "not a 64-bit ELF file: " << path;
    return {};
  }
  std::memcpy(&header, image.data(), sizeof header);
  const auto section = [&](std::size_t index) {
    Elf64_Shdr entry{};
    const std::size_t at = header.e_shoff + index * sizeof entry;
    if (at + sizeof entry <= image.size()) std::memcpy(&entry, image.data() + at, sizeof entry);
    return entry;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  std::vector<std::string> found;
  for (std::size_t index = 0; index < header.e_shnum; ++index) {
    const std::size_t at = names.sh_offset + section(index).sh_name;
    if (at < image.size()) found.emplace_back(image.c_str() + at);
  }
  return found;
}

bool hasSection(const std::vector<std::string>& sections, std::string_view name) {
  return std::find(sections.begin(), sections.end(), name) != sections.end();
}

TEST_F(InstalledProduct, PlacesEveryProgramWhereTheOthersLookForIt) {
  const std::vector<Program> programs = productPrograms();
  testing::ScopedEnvironmentVariable sysroot("MORVE_SYSROOT", root_->path().string());
  const VerifiedCodeManifest manifest =
      VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
  EXPECT_EQ(manifest.manifest().teamIdentifier, std::string(kTeamIdentifier));
  EXPECT_EQ(manifest.trustClass(), CodeTrustClass::developmentTest);
  for (const Program& program : programs) {
    const fs::path file = at(program.location);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_exec, fs::perms::others_exec) << file;
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << file;
    const auto entry = manifest.manifest().programs.find(program.identifier);
    ASSERT_NE(entry, manifest.manifest().programs.end()) << program.identifier;
    EXPECT_EQ(entry->second, fileHash(file)) << "the installed file is the signed one: " << file;
  }
  // The append read inspector's authorized open runs the relay beside it:
  // the signed relay, byte for byte.
  EXPECT_EQ(fileHash(at(kApp / "Contents/Helpers/Hathel.app/Contents/Library/Helpers/Riskal")),
            fileHash(at(kRuntime / "Contents/Library/Helpers/Riskal")));

  // The programs' own rules find and accept the installed files.
  const fs::path app = at(kRuntime);
  EXPECT_NO_THROW(V2BrokerSignaturePolicy::exactEmbeddedServiceRequirement(app));
  EXPECT_NO_THROW(V2BrokerSignaturePolicy::exactAppRequirement(app));
  EXPECT_NO_THROW(V2BrokerSignaturePolicy::exactEmbeddedSourceProducerRequirement(app));
  if (MORVE_TEST_WITH_CARRIERS) EXPECT_NO_THROW(V2BrokerSignaturePolicy::exactEmbeddedCarrierRequirement(app));
  EXPECT_EQ(V2BrokerSignaturePolicy::containingAppURL(app / "Contents/Library/Helpers/Tessmoor"), app);
}

TEST_F(InstalledProduct, TheProductFolderHoldsTheApplicationTheDocumentsAndTheFolderIcon) {
  // The programs find each other through the platform's locations: the
  // install step must lay the bundles out exactly there.
  EXPECT_EQ(kProductFolder, fs::path(kProductFolderLocation));
  EXPECT_EQ(kApp, fs::path(kApplicationBundleLocation));
  EXPECT_EQ(kRuntime, fs::path(kRuntimeBundleLocation));

  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(at(kProductFolder))) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  // The folder's icon is the entry Linux file managers read, naming the
  // product's icon in the hicolor theme; no name holds a carriage return.
  EXPECT_EQ(entries, (std::vector<std::string>{".directory", "Docs", "QEL DCP Morve v2.app", "Uninstall QEL DCP Morve.app"}));
  EXPECT_EQ(fileText(at(kProductFolder / ".directory")), "[Desktop Entry]\nIcon=qel-dcp-morve\n");
  EXPECT_TRUE(fs::is_regular_file(at("/usr/share/icons/hicolor/scalable/apps/qel-dcp-morve.svg")));
  EXPECT_NE(fileText(at(kProductFolder / "Docs/Getting Started.txt")).find("MORV"), std::string::npos);
}

// The programs are installed without their debug information, which the
// build keeps beside them for a debugger, named by each program's debug link.
TEST_F(InstalledProduct, ProgramsCarryNoDebugInformationAndTheBuildKeepsIt) {
  for (const Program& program : productPrograms()) {
    SCOPED_TRACE(program.location.string());
    const std::vector<std::string> installed = elfSectionNames(at(program.location));
    EXPECT_FALSE(hasSection(installed, ".debug_info"));
    EXPECT_TRUE(hasSection(installed, ".gnu_debuglink"));
    EXPECT_TRUE(hasSection(installed, ".text")) << "stripped of its code";
    const fs::path debug = fs::path(MORVE_TEST_BUILD_FOLDER) / "debug" / (program.location.string() + ".debug").substr(1);
    ASSERT_TRUE(fs::is_regular_file(debug));
    EXPECT_EQ(hasSection(elfSectionNames(debug), ".debug_info"), MORVE_TEST_WITH_DEBUG_INFORMATION);
  }
}

TEST_F(InstalledProduct, InstallsTheDaemonsUnitAndThePolicy) {
  const std::string unit = fileText(at(fs::path(MORVE_TEST_SYSTEMD_UNIT_FOLDER) / "Quenlow.service"));
  EXPECT_EQ(unit, fileText(at(kRuntime / "Contents/Library/LaunchDaemons/Quenlow.service")))
      << "the unit the runtime client registers is the one systemd reads";
  const std::string daemon = (kRuntime / "Contents/Library/PrivilegedHelperTools/Quenlow").string();
  EXPECT_NE(unit.find("ExecStart=\"" + daemon + "\" --xpc-service\n"), std::string::npos) << unit;
  EXPECT_NE(fileText(at(MORVE_TEST_POLKIT_POLICY)).find("<action id="), std::string::npos);
}

// Each entry starts its program by the installed path, quoted for the
// spaces in it, and names it in the shipped languages.
TEST_F(InstalledProduct, TheDesktopEntriesStartTheApplicationAndTheUninstaller) {
  const struct {
    const char* entry;
    fs::path program;
  } entries[] = {
      {"qel-dcp-morve.desktop", fs::path(MORVE_TEST_APP_BUNDLE) / "Contents/MacOS/Ambrel"},
      {"qel-dcp-morve-uninstall.desktop", fs::path(MORVE_TEST_UNINSTALLER_BUNDLE) / "Contents/MacOS/Klevin"},
  };
  for (const auto& expected : entries) {
    SCOPED_TRACE(expected.entry);
    const std::string text = fileText(at(fs::path(MORVE_TEST_DESKTOP_ENTRY_FOLDER) / expected.entry));
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nExec=\"" + expected.program.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName[ja]="), std::string::npos) << text;
    EXPECT_TRUE(fs::is_regular_file(at(expected.program)));
  }
}

TEST_F(InstalledProduct, CarriesTheGuestImagesTheirSumsName) {
  if (!MORVE_TEST_WITH_GUEST) GTEST_SKIP() << "built without the reference guest (MORVE_GUEST=OFF)";
  const fs::path guest = at(kRuntime / "Contents/Resources/guest");
  const std::string sums = fileText(guest / "SHA256SUMS");
  for (const char* image : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio", "initrd-probe.cpio",
                            "initrd-source-inspector.cpio",
                            "initrd-append-inspector.cpio", "initrd-append-writer.cpio", "initrd-append-verifier.cpio",
                            "initrd-append-commit.cpio", "initrd-append-final-read.cpio",
                            "initrd-append-cleanup.cpio"}) {
    const UniqueFd fd(::open((guest / image).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << image;
    EXPECT_NE(sums.find(sha256OfOpenFile(fd.get()) + "  " + image + "\n"), std::string::npos) << image;
  }
}

TEST_F(InstalledProduct, CarriesNottleWhereTheAppendPhasesStageItFrom) {
  const fs::path nottle = at(kApp / "Contents/Resources/Append/Nottle");
  ASSERT_TRUE(fs::is_regular_file(nottle));
  // A static program (no interpreter header): the guest has no loader or
  // libraries for it.
  const std::string program = fileText(nottle);
  ASSERT_GT(program.size(), 64u);
  EXPECT_EQ(program.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(program.find(".interp"), std::string::npos);
  // The broker stages it for a phase only when it is under 4 MiB.
  EXPECT_LT(program.size(), 4'194'304u);
}

// Each append phase image is its role's guest archive, whole, in stored
// gzip blocks: the admission's check and the carrier's machine inflate it on
// every phase, and stored blocks inflate by copying.
TEST_F(InstalledProduct, EachAppendPhaseImageIsItsGuestArchiveInStoredBlocks) {
  if (!MORVE_TEST_WITH_GUEST) GTEST_SKIP() << "built without the guest images";
  const fs::path guest = kRuntime / "Contents/Resources/guest";
  for (const char* phase : {"inspector", "writer", "verifier", "commit", "final-read", "cleanup"}) {
    SCOPED_TRACE(phase);
    const fs::path image = at(kApp / "Contents/Resources/Append" / (std::string("initrd-append-") + phase + ".cpio.gz"));
    const std::string archive = fileText(at(guest / (std::string("initrd-append-") + phase + ".cpio")));
    const std::string stream = fileText(image);
    // The header names no file and no time: the same archive gives the same signed bytes.
    ASSERT_GE(stream.size(), 18u);
    EXPECT_EQ(stream.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    EXPECT_EQ(stream.substr(4, 4), std::string(4, '\0'));
    // Every deflate block is stored: its header byte, then its length and
    // the length's complement, then that many bytes of the archive.
    std::size_t offset = 10;
    std::string stored;
    bool last = false;
    while (!last && offset + 5 <= stream.size()) {
      const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(stream[n]); };
      ASSERT_EQ(byte(offset) & 0x06, 0) << "a compressed block at byte " << offset;
      last = (byte(offset) & 0x01) != 0;
      const unsigned length = byte(offset + 1) | byte(offset + 2) << 8;
      ASSERT_EQ(length ^ (byte(offset + 3) | byte(offset + 4) << 8), 0xffffu) << "at byte " << offset;
      ASSERT_LE(offset + 5 + length, stream.size());
      stored.append(stream, offset + 5, length);
      offset += 5 + length;
    }
    EXPECT_TRUE(last);
    EXPECT_EQ(stream.size(), offset + 8) << "the trailer follows the last block";
    EXPECT_TRUE(stored == archive) << "the image holds another archive than the guest's";
    // And the carrier's machine unpacks it to that archive.
    const std::optional<UniqueFd> unpacked = unpackedInitrd(image.string());
    ASSERT_TRUE(unpacked.has_value());
    std::string inflated(archive.size() + 1, '\0');
    EXPECT_EQ(::pread(unpacked->get(), inflated.data(), inflated.size(), 0), static_cast<ssize_t>(archive.size()));
    inflated.resize(archive.size());
    EXPECT_TRUE(inflated == archive);
  }
}

// The broker reads the append's resources as root only from an application
// bundle that is exactly the manifest's: the installed bundle must be it,
// with those resources among its signed files.
TEST_F(InstalledProduct, TheApplicationBundleIsTheSignedOneWithTheAppendResources) {
  testing::ScopedEnvironmentVariable sysroot("MORVE_SYSROOT", root_->path().string());
  const VerifiedCodeManifest manifest =
      VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
  const std::string bundle = "com.brindlemoss.qel-dcp-morve.roro";
  EXPECT_NO_THROW(requireBundleIdentity(at(kApp), manifest, V2BrokerSignaturePolicy::requirement(bundle)));

  std::vector<std::string> resources{"Contents/Resources/Append/physical_gate.json",
                                     "Contents/Resources/Append/Nottle"};
  const std::string runtimeInApp = fs::relative(kRuntime, kApp).string();
  if (MORVE_TEST_WITH_GUEST) {
    for (const char* phase : {"inspector", "writer", "verifier", "commit", "final-read", "cleanup"}) {
      resources.push_back(runtimeInApp + "/Contents/Resources/guest/initrd-append-" + phase + ".cpio");
      resources.push_back(std::string("Contents/Resources/Append/initrd-append-") + phase + ".cpio.gz");
    }
  }
  const auto& signedFiles = manifest.manifest().bundles.at(bundle);
  for (const std::string& resource : resources) EXPECT_TRUE(signedFiles.contains(resource)) << resource;
  EXPECT_EQ(fileText(at(kApp / "Contents/Resources/Append/physical_gate.json")),
            "{\"dispatcherRootIntegration\":\"PASS\"}\n");
}

TEST_F(InstalledProduct, TheInstalledDaemonRunsInsideTheRoot) {
  if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the daemon runs as root; this test needs root";
  // The root of a fresh machine: the folders the system itself provides.
  for (const char* folder : {"var/lib", "run"}) fs::create_directories(root_->path() / folder);
  const fs::path log = root_->path() / "quenlow.log";
  const UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string daemon = at(kRuntime / "Contents/Library/PrivilegedHelperTools/Quenlow").string();
  ChildProcess process = ChildProcess::spawn(
      daemon, {.arguments = {daemon, "--xpc-service"},
               .environment = childEnvironment({"MORVE_SYSROOT=" + root_->path().string()}),
               .descriptors = {{2, logFd.get()}}});
  const fs::path socket = root_->path() / "run/morve/Quenlow.Slot3.SourceXPC";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(socket) && !process.poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(socket)) << fileText(log);
  EXPECT_FALSE(process.status().has_value()) << "the daemon ended: " << fileText(log);
  process.signal(SIGTERM);
  process.waitFor(std::chrono::seconds(10));
}

}  // namespace
}  // namespace morve
