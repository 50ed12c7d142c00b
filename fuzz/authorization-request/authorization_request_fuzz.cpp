// The authorization service's reader of one request frame's text
// (platform/authz_service.h), which any local user may send through its
// socket. Whatever the text holds, a request is read only with rights that
// are open-file rights (one to the form's most, for a mint or a confirm),
// and written as the clients write it, it reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "platform/authz_service.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"

namespace {

using namespace morve;
using morve::fuzz::require;

Json rightsJson(const std::vector<std::string>& rights) {
  Json list = Json::array();
  for (const std::string& right : rights) {
    require(isOpenFileRight(right));
    list.push_back(right);
  }
  return list;
}

// The request as the clients (AuthorizationClient) write it.
Json written(const AuthorizationRequest& request) {
  const std::string form = lowerHex(ByteView(request.form.data(), request.form.size()));
  switch (request.method) {
    case AuthorizationMethod::mint: {
      require(!request.rights.empty() && request.rights.size() <= kMaxRightsPerForm);
      Json mint{{"method", "mint"}, {"rights", rightsJson(request.rights)}};
      if (!request.interactive) mint["interaction"] = false;
      return mint;
    }
    case AuthorizationMethod::check:
      require(isOpenFileRight(request.right));
      return Json{{"form", form}, {"method", "check"}, {"right", request.right}};
    case AuthorizationMethod::confirm:
      require(!request.rights.empty() && request.rights.size() <= kMaxRightsPerForm);
      return Json{{"form", form}, {"method", "confirm"}, {"rights", rightsJson(request.rights)}};
    case AuthorizationMethod::destroy:
      return Json{{"form", form}, {"method", "destroy"}};
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::optional<AuthorizationRequest> request = readAuthorizationRequest(text);
    if (!request) return 0;
    const std::string again = canonicalJson(written(*request), CanonicalForm::targetToken);
    require(readAuthorizationRequest(again) == request);
  } catch (const Json::exception&) {
    std::abort();
  }
  return 0;
}
