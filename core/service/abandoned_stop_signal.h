// The stop signal an execution cycle leaves for the writer guest of an
// abandoned operation: the file "CANCEL" in the source share's control
// folder, holding the operation's lowercase UUID and its target serial on two
// lines, owned by the broker, mode 0644, one link. The guest reads the folder
// read-only; the file is published once and never replaced.
#pragma once

#include <string>

#include "core/source/source_share_contract.h"
#include "platform/uuid.h"

namespace morve {

// "<operation lowercase>\nALPHA_<first twelve hex digits>\n".
std::string abandonedStopSignalContent(const Uuid& operation);

// Publishes the stop signal into `source`'s control folder, which must still
// be the qualified one (same device, inode and owner, closed to group and
// others), else V2BrokerError bindingDrift; a "CANCEL" of any other form
// than the published one is bindingDrift too and stays untouched. Already
// published: returns without writing. The file is written under a fresh
// temporary name and hard-linked into place; every failure on that way is
// journalIO, with the temporary name removed and the failing step and its
// errno in the error's detail and the log.
void publishAbandonedStopSignal(const V2SourceShareContract& source, const Uuid& operation);

}  // namespace morve
