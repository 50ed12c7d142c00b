// The write-once store of one slot's cleanup receipts: one file per receipt,
// named after its receipt id with ".json", holding the receipt's JSON with
// sorted keys. A receipt is published through the platform's durable files:
// written to a fresh temporary name, flushed, linked to its final name
// (never over an existing file), the temporary unlinked, the folder
// flushed; then read back through its own descriptor and checked before
// `persist` returns. A failed persist leaves no final file behind, and a job
// never has more than one receipt: a failure receipt cannot join a success
// receipt of the same job, nor the reverse.
//
// The folder and every receipt must belong to `expectedOwner` with no group
// or other permission; the folder is never reached through a symbolic link.
// Temporaries (".pending-" and an upper-case UUID) never count as receipts;
// those a crash left behind are removed when the store opens its folder.
//
// Every refusal is S4ReceiptError evidence; a failed system call keeps its
// step and errno in the error's detail and the log line.
//
// No state between calls; writers of one folder are serialised by an
// exclusive lock on the folder while they check and link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/bridge/cleanup_receipt.h"
#include "platform/unique_fd.h"

namespace morve {

class S4DurableReceiptStore {
 public:
  static constexpr std::size_t kMaxReceiptBytes = 16383;

  // Creates the folder (one level, mode 0700, its parent flushed) when it
  // is missing, then requires a real folder owned by `expectedOwner` with no
  // group or other permission; an existing folder keeps its mode. Removes
  // stale temporaries. Throws S4ReceiptError evidence.
  S4DurableReceiptStore(std::filesystem::path directory, uid_t expectedOwner);

  // Writes the receipt once. Throws S4ReceiptError evidence for every
  // refusal and every failed system call, among them a receipt id that is
  // not UUID text, an encoding of 16384 bytes or more, a final name already
  // taken and a job that already has a receipt; or the encoder's
  // BatchCodingError for a receipt that has no JSON form.
  void persist(const S4CleanupReceipt& receipt) const;

  // The receipt that counts for the job `operationId`: a final file that
  // passes the owner, mode, size and name checks and decodes as the receipt
  // it is named after. Throws S4ReceiptError evidence when the folder fails
  // its checks or cannot be read whole.
  std::optional<S4CleanupReceipt> receiptFor(std::string_view operationId) const;

  const std::filesystem::path& directory() const { return directory_; }
  uid_t expectedOwner() const { return expectedOwner_; }

 private:
  UniqueFd openFolder() const;

  const std::filesystem::path directory_;
  const uid_t expectedOwner_;
};

}  // namespace morve
