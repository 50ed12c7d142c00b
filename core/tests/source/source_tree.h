// A temporary source tree on a filesystem a DCP source may come from (the
// first of $TMPDIR, /tmp and /var/tmp that observation accepts), with the
// folders, owners and modes the share contract tests need.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/source/filesystem_identity.h"
#include "core/source/frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "core/source/source_volume_anchor.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve::testing {

namespace fs = std::filesystem;

// The user a contract is made for: this process's user, or a stand-in when
// the tests run as root (the contract refuses user 0).
inline uid_t requestingUser() { return ::geteuid() == 0 ? 4242 : ::geteuid(); }

inline std::string digestOf(char c) { return std::string(64, c); }

// What `operation` fails with, as "<family>:<text>" ("share:malformed",
// "identity:SOURCE_MOUNT_UNAVAILABLE", ...), or "" when it passes.
inline std::string failureOf(const std::function<void()>& operation) {
  try {
    operation();
    return "";
  } catch (const V2NativeSourceAnchorError& error) {
    return std::string("anchor:") + error.what();
  } catch (const V2SourceShareError& error) {
    return std::string("share:") + error.what();
  } catch (const V2SourceIdentityError& error) {
    return std::string("identity:") + error.what();
  } catch (const V2FrozenManifestError& error) {
    return std::string("manifest:") + error.what();
  } catch (const CanonicalJsonError& error) {
    return std::string("json:") + error.what();
  }
}

// A folder on a tmpfs mount, when the host has one (/dev/shm usually).
inline std::string tmpfsFolder() {
  for (const char* candidate : {"/dev/shm", "/run", "/tmp"}) {
    struct statfs volume {};
    if (::statfs(candidate, &volume) == 0 && volume.f_type == 0x01021994) return candidate;
  }
  return {};
}

class SourceTree {
 public:
  SourceTree() {
    std::vector<std::string> parents;
    if (const char* temporary = std::getenv("TMPDIR")) parents.emplace_back(temporary);
    parents.insert(parents.end(), {"/tmp", "/var/tmp"});
    for (const std::string& parent : parents) {
      try {
        folder_.emplace(parent, "morve-source-test");
      } catch (const std::exception&) {
        continue;
      }
      const std::string top = V2SourceShareContract::canonicalPath(folder_->string());
      if (acceptsSource(top)) {
        top_ = top;
        break;
      }
      folder_.reset();
    }
    if (top_.empty()) return;
    makeFolder("source");
    makeControl("control");
  }
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;

  // Empty when no temporary folder lies on an accepted filesystem.
  bool usable() const { return !top_.empty(); }
  const std::string& top() const { return top_; }
  std::string base() const { return top_ + "/source"; }
  std::string control() const { return top_ + "/control"; }
  std::string at(const std::string& relative) const { return top_ + "/" + relative; }

  std::string makeFolder(const std::string& relative, mode_t mode = 0755) const {
    const std::string path = at(relative);
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A folder private to the requesting user.
  std::string makeControl(const std::string& relative) const {
    const std::string path = makeFolder(relative, 0700);
    if (::geteuid() == 0 && ::chown(path.c_str(), requestingUser(), -1) != 0) {
      throw std::runtime_error("chown " + path);
    }
    return path;
  }

  std::string makeFile(const std::string& relative, const std::string& content = "payload") const {
    const std::string path = at(relative);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The request for `names` below the source base, with the tree's control
  // folder.
  V2SourceShareContract::Request request(std::vector<std::string> names) const {
    return {.operationUUID = operation,
            .manifestDigest = digestOf('a'),
            .sourceIdentityDigest = digestOf('b'),
            .payloadPolicyDigest = digestOf('c'),
            .sourceClass = "LOCAL_APFS",
            .sourceBase = base(),
            .selectedNames = std::move(names),
            .controlPath = control(),
            .requestingUID = static_cast<std::uint32_t>(requestingUser())};
  }

  const Uuid operation = Uuid::random();

 private:
  static bool acceptsSource(const std::string& path) {
    try {
      return V2SourceFilesystemIdentity::observe(path).sourceClass() != "UNKNOWN";
    } catch (const V2SourceIdentityError&) {
      return false;
    }
  }

  std::optional<TemporaryFolder> folder_;
  std::string top_;
};

#define MORVE_REQUIRE_SOURCE_TREE(tree)                                                   \
  if (!(tree).usable())                                                                   \
  GTEST_SKIP() << "no temporary folder on an accepted source filesystem (ext2/3/4, xfs, " \
                  "btrfs, f2fs); set TMPDIR to one"

}  // namespace morve::testing
