// One fuzz input as a verified stage tree listing, sealed into a VERIFIER
// transcript (the Base64 block between its begin and end lines, and the
// listing's own digest line) and read against a fixed source reference of
// one folder with one file and one subfolder. A refusal is the expected
// answer; an accepted tree must be the input exactly, sealed by its digest.
// Anything else that escapes, a crash or a broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/append/append_transcript.h"
#include "core/model/append_events.h"
#include "platform/crypto.h"
#include "platform/xpc_record.h"

namespace {

using namespace morve;
namespace ev = append_events;

const std::vector<Json>& entries() {
  static const std::vector<Json> list = {
      Json{{"path", "SHOW_A"}, {"type", "directory"}},
      Json{{"path", "SHOW_A/reels"}, {"type", "directory"}},
      Json{{"path", "SHOW_A/reels/a.mxf"}, {"type", "regular_file"}, {"size_bytes", 3}},
  };
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView document(data, size);
  std::string transcript = ev::eventLine(ev::kVerifiedTreeBegin) + "\n";
  const std::string encoded = base64Encode(document);
  for (std::size_t at = 0; at < encoded.size(); at += 64) transcript += encoded.substr(at, 64) + "\n";
  transcript += ev::eventLine(ev::kVerifiedTreeEnd) + "\n" + ev::verifiedTreeDigestLine(sha256Hex(document)) + "\n";
  try {
    const AppendVerifiedTree tree = AppendVerifiedTree::parse(AppendTranscriptText(asBytes(transcript)), entries(), "SHOW_A");
    if (tree.data != Bytes(document.begin(), document.end()) || tree.sha256 != sha256Hex(document)) std::abort();
  } catch (const AppendDispatchError&) {
  }
  return 0;
}
