// One fuzz input through every reader of an append phase's transcript, held
// against a fixed source reference of one folder and one file: the text and
// its markers, the staged byte count, the verified stage tree and its digest
// line, the same-writer cleanup proof and both kinds of byte evidence; and
// the same bytes as a report, receipt or proof document. A refusal is the
// expected answer to nearly every input; any other exception, a crash or a
// broken promise (checked below) aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/append/append_records.h"
#include "core/append/append_transcript.h"
#include "platform/crypto.h"

namespace {

using namespace morve;

constexpr const char* kOperation = "6b1f0e2d-3c4a-4b5c-8d6e-7f8091a2b3c4";
constexpr const char* kRoot = "SHOW_A";
constexpr const char* kStaging = ".morve-append-6b1f0e2d-3c4a-4b5c-8d6e-7f8091a2b3c4";

const std::vector<Json>& entries() {
  static const std::vector<Json> list = {
      Json{{"path", "SHOW_A"}, {"type", "directory"}},
      Json{{"path", "SHOW_A/a.xml"}, {"type", "regular_file"}, {"size_bytes", 3}},
  };
  return list;
}

void require(bool promise) {
  if (!promise) std::abort();
}

template <typename F>
void refusedOrRead(F&& read) {
  try {
    read();
  } catch (const AppendDispatchError&) {
  }
}

void readTranscript(ByteView data) {
  const AppendTranscriptText text(data);
  for (const std::string& line : text.lines()) require(!line.empty() && line.find('\n') == std::string::npos);
  (void)text.showsFormatting();
  (void)text.endsWithStopLine("write");
  (void)appendStagedBytes(text);
  refusedOrRead([&] {
    const AppendVerifiedTree tree = AppendVerifiedTree::parse(text, entries(), kRoot);
    require(isLowerHexDigest(tree.sha256) && tree.sha256 == sha256Hex(tree.data));
    require(AppendVerifiedTree::matchesDigest(text, tree.sha256));
  });
  refusedOrRead([&] {
    const std::map<std::string, std::string> digests = appendWriterEvidence(text, entries(), kRoot, kStaging);
    require(digests.size() == 1 && isLowerHexDigest(digests.begin()->second));
    appendVerifierEvidence(text, entries(), kRoot, kStaging, digests);
  });
  (void)AppendSameWriterCleanupProof::acceptsTranscript(text.text(), kOperation);
}

void readDocuments(ByteView data) {
  Json document;
  try {
    document = Json::parse(data.begin(), data.end());
  } catch (const Json::exception&) {
    return;
  }
  refusedOrRead([&] {
    const AppendDispatchReport report = reportFromJson(document);
    (void)report.allFivePhasesAccepted();
    (void)report.hostReturnAccepted();
    // What was read writes back and reads again as the same record.
    require(reportFromJson(toJson(report)) == report);
  });
  refusedOrRead([&] { (void)receiptFromJson(document); });
  refusedOrRead([&] { (void)hostReturnProofFromJson(document); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  readTranscript(input);
  readDocuments(input);
  return 0;
}
