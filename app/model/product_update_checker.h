// The update check: fetches the maker's manifest over HTTPS only, refuses a
// reply that ends on another scheme or host or runs past 64 KiB, compares the
// published version with the running one and offers only the built-in
// product page of the user's language. Every failure is the one outcome
// `failed`; nothing is ever downloaded or installed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app-records/update_manifest.h"
#include "platform/error.h"

namespace morve::app {

// Why an exchange with the update server gave no usable manifest; the text
// says what was seen. The user is shown `failed` for every one of them.
enum class ProductUpdateErrorCode {
  noTransport,  // no way to reach the server was given
  notHttps,     // an address other than https was asked for
  noAnswer,     // the server did not answer (in time, or at all)
  badResponse,  // an answer of another status, scheme, host or size
};

const char* name(ProductUpdateErrorCode code);

using ProductUpdateError = FamilyError<ProductUpdateErrorCode>;

// The maker's site: the manifest address, the one host every reply must end
// on, and the approved product page of each of "ja", "en" and "zh-Hans".
struct ProductUpdateSite {
  std::string manifestURL;
  std::string host;
  std::map<std::string, std::string, std::less<>> productPageURLs;

  static const ProductUpdateSite& builtIn();
};

struct ProductUpdateRequest {
  std::string url;
  int timeoutMilliseconds = 0;
  std::vector<std::pair<std::string, std::string>> headers{};
};

// What a transport got: the status, the URL the reply finally came from
// (after redirects), and the body (never more than `maximumBytes` + 1 bytes:
// a transport stops reading past the limit).
struct ProductUpdateResponse {
  int status = 0;
  std::string finalURL;
  std::string body;
};

// Throws on any failure of the exchange (ProductUpdateError with the cause).
using ProductUpdateTransport = std::function<ProductUpdateResponse(const ProductUpdateRequest&)>;

class ProductUpdateChecker {
 public:
  static constexpr int kRequestTimeoutMilliseconds = 4000;
  static constexpr int kResourceTimeoutMilliseconds = 5000;
  static constexpr std::size_t kMaximumManifestBytes = 65536;

  // The built-in site over the network.
  ProductUpdateChecker();
  ProductUpdateChecker(ProductUpdateSite site, ProductUpdateTransport transport);

  // `languageCode` is a language selection ("system" or a code). Never throws.
  ProductUpdateCheckResult check(std::string_view currentVersion, std::string_view languageCode) const;

 private:
  ProductUpdateManifest fetchManifest() const;
  std::string productPageURL(const std::string& candidate, const std::string& languageCode) const;

  ProductUpdateSite site_;
  ProductUpdateTransport transport_;
};

// The network transport on Qt's network access: HTTPS requests only, no
// cache, no cookies kept, redirects followed only to HTTPS, 4 seconds without
// progress or 5 seconds in all, and the reply aborted as soon as its body
// passes `kMaximumManifestBytes`. `extraTrustedCertificatesPem` adds
// certificate authorities to the system's (empty in the product);
// `wholeExchangeMilliseconds` replaces the 5 seconds in all, for a test on a
// loaded machine whose point is not the time limit.
ProductUpdateTransport networkUpdateTransport(
    std::string extraTrustedCertificatesPem = {},
    int wholeExchangeMilliseconds = ProductUpdateChecker::kResourceTimeoutMilliseconds);

}  // namespace morve::app
