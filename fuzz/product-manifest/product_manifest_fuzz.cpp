// One fuzz input as each document the removal path reads: the product
// manifest as the management tools decode and validate it, Klevin's copy of
// it, the user-data cleanup's reply and the removal tool's reply to Klevin.
// Each refuses with its own failure; any other exception, a crash or a
// broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "management/management_error.h"
#include "management/product_manifest.h"
#include "management/user_data_cleanup.h"
#include "uninstaller/uninstaller_checks.h"

namespace {

using namespace morve;
using namespace morve::uninstaller;
using fuzz::refusedOrRead;
using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  refusedOrRead<management::ManagementError>([&] {
    const management::ProductManifest manifest = management::ProductManifest::decode(text);
    manifest.validate();
    (void)manifest.allRemovalNodes();
  });
  refusedOrRead<UninstallerFailure>([&] {
    const GUIProductManifest copy = GUIProductManifest::decode(text);
    copy.validate();
  });
  refusedOrRead<management::ManagementError>([&] {
    const management::UserDataReply reply = management::UserDataReply::decode(std::string(text));
    require(reply.status == "cleared" || reply.status == "unchanged");
    require(management::UserDataReply::decode(reply.json().dump()).uid == reply.uid);
  });
  refusedOrRead<UninstallerFailure>([&] {
    const RemovalReply reply = RemovalReply::parse(text);
    require(reply.remaining.size() <= RemovalReply::kMaxListedRemaining);
  });
  return 0;
}
