// A broker slot core for the fuzz targets of the broker's documents: one
// core over a journal in a private folder, made once per program and its
// folder removed when the program ends (no fuzz input ever binds an
// operation, so the journal stays empty).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/broker/broker_core.h"
#include "core/broker/ledger.h"
#include "core/model/broker_constants.h"
#include "fuzz/fuzz_promises.h"

namespace morve::fuzz {

class JournalFolder {
 public:
  JournalFolder() { require(::mkdtemp(path_) != nullptr); }
  ~JournalFolder() { ::rmdir(path_); }
  JournalFolder(const JournalFolder&) = delete;
  JournalFolder& operator=(const JournalFolder&) = delete;
  const char* path() const { return path_; }

 private:
  char path_[40] = "/tmp/morve-fuzz-journal-XXXXXX";
};

inline std::shared_ptr<V2BrokerCore> slotCore() {
  static JournalFolder folder;
  static const std::shared_ptr<V2BrokerCore> core = V2BrokerCore::create(
      std::make_shared<V2BrokerLedger>(folder.path(), static_cast<std::uint32_t>(::geteuid())),
      V2BrokerTrustClass::productionSigned);
  return core;
}

// A peer of the application, as the slot's connections would name it.
inline V2ValidatedPeer applicationPeer() {
  return V2ValidatedPeer(Uuid::random(), V2BrokerTrustClass::productionSigned, std::string(V2BrokerConstants::appID),
                         501, 100007, ::getpid());
}

}  // namespace morve::fuzz
