// Which operations of a batch are closed: their return was accepted and
// their runtime client has exited. From it the serial adapter library tells
// its host which operations are done and when the broker service may be
// unregistered. Both sets only grow, so an answer once given stays given.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/job_context.h"

namespace morve {

class S4ServiceLifetime {
 public:
  explicit S4ServiceLifetime(const std::vector<S4JobContext>& contexts);

  // An operation outside the batch is ignored by both.
  void receiptAccepted(const S4JobContext& context);
  void clientExited(std::string_view operationId);

  // Operations with both an accepted receipt and an exited client, in
  // ascending text order.
  std::vector<std::string> closedOperationIds() const;
  // Every operation of a non-empty batch is closed.
  bool mayUnregister() const;

 private:
  std::set<std::string, std::less<>> operations_;
  std::set<std::string, std::less<>> receipts_;
  std::set<std::string, std::less<>> exits_;
};

}  // namespace morve
