// Nottle, the guest's copy-transaction tool: one step of an append's
// transaction per call, reported as lines on standard output; the exit
// status is 0, 64 (usage), 70, 74 or the error number of the failure.
#include <cstring>

#include "guest-copy-tool/output.h"
#include "guest-copy-tool/streams.h"
#include "guest-copy-tool/transaction.h"

int main(int argc, char** argv) {
  using namespace nottle;
  if (argc < 3) return kStatusUsage;
  if (!installCancelSignal()) return kStatusSoftware;
  const char* step = argv[1];
  if (std::strcmp(step, "copy-stream") == 0) return runCopyStream(argc - 1, argv + 1);
  if (std::strcmp(step, "verify-stream") == 0) return runVerifyStream(argc - 1, argv + 1);
  return runTransaction(argc - 1, argv + 1);
}
