// One fuzz input through every reader of carrier output: the guest transcript
// parsers, the detailed verifier, visual progress and the probe result. The
// input is tried as a transcript (against a fixed metadata plan and frozen
// manifest) and as the plan and manifest (against fixed passing transcripts).
// A refusal is the expected answer to nearly every input; anything else that
// escapes (another exception, a crash, a sanitizer report) is a fault.
#pragma once

#include "platform/bytes.h"

namespace morve::fuzz {

void carrierTranscriptInput(ByteView data);

}  // namespace morve::fuzz
