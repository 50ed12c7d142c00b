#include "carrier/carrier_main.h"

#include <signal.h>
#include <unistd.h>

#include "carrier/carrier_rendezvous.h"
#include "carrier/carrier_vm.h"
#include "carrier/read_only_probe.h"
#include "core/scope/endpoint_scope.h"
#include "core/scope/handoff_log.h"

namespace morve {

namespace V2UserCarrierMain {

std::unique_ptr<CarrierVM> retainedCarrier;

std::string errorText(const std::exception& error) { return error.what(); }

namespace {

int failureReport(const std::exception& error) {
  h8Note("CARRIER_REJECT", "reason=CONTROLLED_CARRIER_FAILURE");
  const std::string line = "V2_USER_CARRIER_FAILED " + errorText(error) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  return kFailed;
}

}  // namespace

int main(const std::vector<std::string>& arguments, const CarrierBuild& build) {
  // A write to a broker that has gone must fail, never end the carrier.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (arguments.size() >= 2 && arguments[1] == "--v2-readonly-probe") {
      return V2ProductProbeCarrier::run(arguments);
    }
    if (arguments.size() < 2 || arguments[1].starts_with("--test-")) {
      throw CarrierError(CarrierErrorCode::arguments);
    }
    const bool peerProbe = arguments[1] == "--v2-peer-probe";
    std::vector<std::string> parsed = arguments;
    if (peerProbe) parsed[1] = "--v2-carrier";
    const CarrierOptions options = CarrierOptions::parse(parsed, build);
    options.checkProcessIdentity();
    if (peerProbe) {
      CarrierRendezvous::probe(options);
      const std::string line =
          "V2_SIGNED_CARRIER_PEER_PROBE_PASS operation=" + options.binding.operationUUID.lowercase() +
          " physical=false\n";
      [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
      return 0;
    }
    CarrierRendezvous::Session session = CarrierRendezvous::receive(options);
    retainedCarrier = std::make_unique<CarrierVM>(options, std::move(session));
    retainedCarrier->start();
    retainedCarrier->monitorOwner();
    retainedCarrier->run();
    return kRunLoopReturned;
  } catch (const std::exception& error) {
    return failureReport(error);
  }
}

}  // namespace V2UserCarrierMain

}  // namespace morve
