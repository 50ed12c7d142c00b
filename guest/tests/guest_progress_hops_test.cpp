// A byte count from the guest's console to the batch's reader, through the
// form each program hands it on in: the console line, the broker's reading
// of the console, the broker's reply on the wire, the runtime client's
// callback sample and the batch coordinator's event. Each hop's text is
// pinned, so a key renamed at one end and not the other fails here.
#include <gtest/gtest.h>

#include <string>

#include "core/model/carrier_progress.h"
#include "core/protocol/broker_operation_records.h"
#include "core/protocol/machine_batch.h"
#include "core/rendezvous/console_progress_reader.h"
#include "guest/program/events.h"
#include "platform/bytes.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

using CarrierProgress::Phase;
using CarrierProgress::Sample;

struct Hop {
  const char* what;
  std::string console;
  const char* role;
  std::string stage;
  const char* callback;
  Phase phase;
};

TEST(GuestProgressHops, ACountReachesTheBatchReaderUnchanged) {
  const std::string bound = "ALPHA_EVENT TARGET_BOUND=token\nALPHA_EVENT FORMAT_READY\n";
  const Hop hops[] = {
      {"copy", bound + guest::copyProgressLine(3, 4096) + "\n", "write", "COPYING",
       R"({"completedBytes":4096,"phase":"writer","totalBytes":8192})", Phase::writer},
      {"read-back", guest::verifyProgressLine(1, 4096) + "\n", "verify", "VERIFYING",
       R"({"completedBytes":4096,"phase":"verifier","totalBytes":8192})", Phase::verifier},
  };
  for (const Hop& hop : hops) {
    SCOPED_TRACE(hop.what);
    // The broker reads the console the guest printed.
    const auto seen = V2GuestVisualProgressReader::parse(asBytes(hop.console), hop.role, 8192);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (V2GuestVisualProgress{hop.stage, 4096, 8192}));

    // The broker's reply crosses to the runtime client.
    const V2AlphaVisualProgressReply sent{seen->stage, seen->completedBytes, seen->totalBytes};
    const Json wire = encodeXpcRecord(V2AlphaVisualProgressReply::schema(), sent.record());
    const V2AlphaVisualProgressReply reply =
        V2AlphaVisualProgressReply::fromRecord(decodeXpcRecord(V2AlphaVisualProgressReply::schema(), wire));

    // The runtime client's callback sample, as the coordinator receives it.
    const auto stage = CarrierProgress::stageOfWord(reply.stage);
    ASSERT_TRUE(stage.has_value());
    const auto sample = Sample::ofStage(*stage, reply.completedBytes, reply.totalBytes);
    ASSERT_TRUE(sample.has_value());
    const std::string callback = sample->toJson().dump();
    EXPECT_EQ(callback, hop.callback);
    const auto heard = Sample::read(Json::parse(callback));
    ASSERT_TRUE(heard.has_value());

    // The coordinator's event, as the preparation runner reads it.
    Json fields = heard->toJson();
    fields["epoch"] = 2;
    fields["slot"] = 0;
    const Json event = Json::parse(MachineBatch::eventOf(MachineBatch::event::progress, fields).dump());
    EXPECT_EQ(Sample::read(event), (Sample{hop.phase, 4096, 8192}));
  }
}

}  // namespace
}  // namespace morve
