// The control folder of a source share as root reaches it: opened once,
// never through a link, checked on its descriptor to be the folder the
// share contract recorded; every file in it is then reached relative to
// that descriptor.
#pragma once

#include "core/source/source_share_contract.h"
#include "platform/unique_fd.h"

namespace morve {

enum class ControlFolderAccess {
  // Any mode: the folder is only read.
  anyMode,
  // Closed to group and others: the broker publishes into it.
  ownerOnly,
};

// The folder `source` names, opened read-only (O_NOFOLLOW, O_DIRECTORY):
// still the directory of the contract's device and inode, owned by its
// requesting user and, for `ownerOnly`, closed to group and others.
// Throws V2BrokerError bindingDrift when any of it does not hold.
UniqueFd openControlFolder(const V2SourceShareContract& source, ControlFolderAccess access);

// Publishes `content` as the file `name` in the control folder (owner-only,
// as openControlFolder checks it) through the durable publish: written
// under a temporary name beside it, flushed, made readable (0644) and
// renamed over whatever held the name. Throws V2BrokerError bindingDrift
// when the folder is not the contract's, journalIO (its detail naming the
// file, the failed step and errno) when the file cannot be written whole.
void publishControlFile(const V2SourceShareContract& source, const std::string& name, const std::string& content);

}  // namespace morve
