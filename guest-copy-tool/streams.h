// Nottle's two stream steps, by absolute paths and without a root folder:
// "copy-stream" copies one file into a new one while hashing it (SHA-256
// through libcrypto) and prints progress and one evidence line;
// "verify-stream" reads a file back and prints its digest.
#pragma once

namespace nottle {

// `count` words from the step name on; returns the exit status (0, 64, 74).
int runCopyStream(int count, char** arguments);
int runVerifyStream(int count, char** arguments);

}  // namespace nottle
