// The complete removal's cleanup of one user's product data, run as that
// user: the product's caches, HTTP storage and saved state in the XDG
// folders, and its settings except the report folder. Folders that hold or
// lie inside a report folder stay. Every step works from folder descriptors
// owned by the user, checked again before anything is deleted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "management/product_manifest.h"
#include "platform/canonical_json.h"

namespace morve::management {

struct UserDataReply {
  std::string schema = "morve_user_cleanup_v1";
  std::uint32_t uid = 0;
  std::string status;  // "cleared" or "unchanged"
  std::vector<std::string> retainedReportRoots;

  Json json() const;
  // All four members required; a document that is not one throws
  // "USER_CLEANUP_RESULT".
  static UserDataReply decode(const std::string& text);
};

// The product's settings: the INI file the application's settings store
// writes, "<home>/.config/<preferences domain>.conf".
class ProductPreferences {
 public:
  ProductPreferences(std::string home, uid_t uid, UninstallPolicy policy)
      : home_(std::move(home)), uid_(uid), policy_(std::move(policy)) {}
  std::optional<std::string> reportDirectory() const;
  void clear() const;

 private:
  std::string relative() const;
  std::string home_;
  uid_t uid_;
  UninstallPolicy policy_;
};

class UserDataCleanup {
 public:
  // "USER_DATA_CONTEXT" unless the policy is the built-in one and the real
  // and effective user ids are `uid`, an ordinary user.
  UserDataCleanup(std::string home, uid_t uid, UninstallPolicy policy);
  static UserDataCleanup forCurrentUser(const UninstallPolicy& policy);

  UserDataReply run(UninstallMode mode);
  static bool overlaps(const std::string& a, const std::string& b);

 private:
  std::string home_;
  uid_t uid_;
  UninstallPolicy policy_;
};

}  // namespace morve::management
