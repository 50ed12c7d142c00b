/*
 * Prepares the installed product, daemon, DCPs and sticks for an append test, and judges the drive
 * afterwards by comparing listings. SetUp stores the first stick's entries in `held_` before the
 * test appends anything, and expectAppendedOntoFirstStick compares a later listing with that
 * baseline in both directions. The free functions read what a run leaves behind: the operation
 * named in Marnock's output and the client's command line under /proc.
 */
#include "e2e/tests/append_fixture.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "platform/testing/privileged.h"

namespace morve::e2e {

AppendDcp heldDcp(std::uint64_t pictureBytes, std::uint64_t soundBytes, std::string prefix) {
  return {"held", "MORVE_E2E_HELD", "Morve held", pictureBytes, soundBytes, std::move(prefix)};
}

AppendDcp addedDcp(std::uint64_t pictureBytes, std::uint64_t soundBytes, std::string prefix) {
  return {"added", "MORVE_E2E_ADDED", "Morve added", pictureBytes, soundBytes, std::move(prefix)};
}

// Each skip returns at once, so the members not yet made stay null. The root comes first because
// the daemon, the DCPs and the sticks are all built from it.
void AppendRoad::SetUp() {
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  for (const std::string& tool : setting_.hostTools) {
    if (runHost({"sh", "-c", "command -v " + tool}).status != 0) GTEST_SKIP() << tool << " missing";
  }
  root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  if (setting_.needsAppendImages && !appendImagesInstalled(*root_)) {
    MORVE_SKIP_PRIVILEGED() << "the append guest images are not built";
  }
  daemon_ = std::make_unique<RunningDaemon>(*root_);
  const auto generated = [&](const AppendDcp& dcp) {
    if (dcp.name.empty()) return fs::path();
    return generateDcp(root_->sharedFolder(dcp.folder) / dcp.name, dcp.title, dcp.pictureBytes, dcp.soundBytes,
                       dcp.prefix);
  };
  dcpA_ = generated(setting_.held);
  dcpB_ = generated(setting_.added);
  // With no sticks, `sticks_` stays null and `held_` empty, so appendJob and
  // expectAppendedOntoFirstStick must not be called until the test makes its own.
  if (setting_.sticks == 0) return;
  sticks_ = std::make_unique<ImageSticks>(*root_, setting_.sticks, setting_.stickBytes);
  if (setting_.firstStickHoldsA) {
    writeStickHolding(*root_, *sticks_, 0, dcpA_.parent_path(), "ext3");
    held_ = entriesOn(sticks_->image(0));
  }
}

void AppendRoad::TearDown() {
  // A failure can come before the daemon exists, hence the null check.
  if (HasFailure() && daemon_) std::cout << "daemon log:\n" << daemon_->log();
}

AppendJob AppendRoad::appendJob(const fs::path& dcp, const fs::path& inspection, const std::string& work) const {
  AppendJob job;
  job.source = dcp;
  job.target = sticks_->names().front();
  job.inspection = inspection;
  job.work = root_->userFolder(work);
  return job;
}

void AppendRoad::expectAppendedOntoFirstStick(const fs::path& dcp) const {
  EXPECT_EQ(checkTarget(sticks_->image(0), dcp), "");
  const std::vector<std::string> now = entriesOn(sticks_->image(0));
  // A changed entry differs as a whole string, so its old form shows up here and its new form in
  // `added` below.
  EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
  const std::vector<std::string> added = onlyInFirst(now, held_);
  EXPECT_FALSE(added.empty());
  for (const std::string& entry : added) {
    EXPECT_TRUE(entry.starts_with(dcp.filename().string())) << "not of the added DCP: " << entry;
  }
  for (const std::string& entry : now) EXPECT_EQ(entry.find(".morve-append-"), std::string::npos) << entry;
}

fs::path AppendRoad::stateFolder() const {
  for (const char* folder : {"var/lib", "var/db"}) {
    const fs::path candidate = root_->path() / folder / "com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
    if (fs::exists(candidate)) return candidate;
  }
  return root_->path() / "no-state-folder";
}

std::set<std::string> AppendRoad::stagingFolders(const fs::path& tmp) {
  std::set<std::string> found;
  // The error code makes a `tmp` that cannot be opened yield an empty set instead of an exception.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(tmp, ignored)) {
    if (entry.path().filename().string().starts_with("v2-user-carrier-append")) found.insert(entry.path().string());
  }
  return found;
}

std::vector<std::string> onlyInFirst(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> found;
  // set_difference needs both lists sorted alike; {a, b, c} against {a, c} gives {b}.
  std::set_difference(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(found));
  return found;
}

std::string appendOperationOf(const MarnockRun& run) {
  const std::string head = "APPEND operation ";
  for (const MarnockLine& line : run.lines) {
    // For "APPEND operation 7f3a: x" the head is 17 characters and the colon stands at 21, so 4
    // characters are taken: "7f3a".
    if (line.text.starts_with(head)) return line.text.substr(head.size(), line.text.find(':') - head.size());
  }
  return "";
}

std::string fileText(const fs::path& path) {
  // Read to the end rather than by size, since files under /proc report a size of zero.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<pid_t> appendClientOf(const fs::path& work) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = fileText(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes; as spaces, the option and its value can be
    // matched as one string. A process that has already gone reads as empty and does not match.
    std::replace(line.begin(), line.end(), '\0', ' ');
    // The slash after `work` keeps a folder "append" from matching the client of "append-next".
    if (line.find("--append-single " + work.string() + "/append-") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(pid));
    }
  }
  return std::nullopt;
}

}  // namespace morve::e2e
