#include "app/model/product_update_checker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "strings/localization.h"

namespace morve::app {

namespace {

constexpr std::string_view kAcceptHeader = "application/json";
constexpr std::string_view kCacheControlHeader = "no-cache";

bool hasSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The scheme and host exactly as a URL text names them; QUrl lower-cases
// neither for an already lower-case address, and an address it cannot parse
// has neither.
std::pair<std::string, std::string> schemeAndHost(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return {};
  return {url.scheme().toStdString(), url.host().toStdString()};
}

}  // namespace

const ProductUpdateSite& ProductUpdateSite::builtIn() {
  static const ProductUpdateSite site{
      "https://www.morve.example/updates/ambrel.json",
      "www.morve.example",
      {
          {"ja", "https://www.morve.example/ja/ambrel/"},
          {"en", "https://www.morve.example/en/ambrel/"},
          {"zh-Hans", "https://www.morve.example/zh-hans/ambrel/"},
      },
  };
  return site;
}

ProductUpdateChecker::ProductUpdateChecker() : ProductUpdateChecker(ProductUpdateSite::builtIn(), networkUpdateTransport()) {}

ProductUpdateChecker::ProductUpdateChecker(ProductUpdateSite site, ProductUpdateTransport transport)
    : site_(std::move(site)), transport_(std::move(transport)) {}

ProductUpdateCheckResult ProductUpdateChecker::check(std::string_view currentVersion, std::string_view languageCode) const {
  const auto current = ProductVersion::parse(currentVersion);
  if (!current) return ProductUpdateFailed{};
  ProductUpdateManifest manifest;
  try {
    manifest = fetchManifest();
  } catch (...) {
    // Whatever went wrong, the user sees one outcome; the cause is dropped.
    return ProductUpdateFailed{};
  }
  const auto latest = ProductVersion::parse(manifest.latestVersion);
  if (!latest) return ProductUpdateFailed{};
  if (!(*current < *latest)) return ProductUpdateUpToDate{};

  std::string language;
  try {
    language = resolvedLanguageCode(languageCode);
  } catch (...) {
    language = "en";
  }
  if (language.starts_with("zh")) language = "zh-Hans";
  const std::string& candidate = language == "ja" ? manifest.downloadUrlJa : manifest.downloadUrlEn;
  std::string page = productPageURL(candidate, language);
  if (page.empty()) {
    const auto builtInPage = site_.productPageURLs.find(language);
    if (builtInPage == site_.productPageURLs.end()) return ProductUpdateFailed{};
    page = builtInPage->second;
  }
  return ProductUpdateAvailability{manifest.latestVersion, std::move(page), std::move(manifest)};
}

namespace {

ProductUpdateError badResponse(const std::string& what) {
  return ProductUpdateError(ProductUpdateErrorCode::badResponse, "bad server response: " + what);
}

}  // namespace

const char* name(ProductUpdateErrorCode code) {
  switch (code) {
    case ProductUpdateErrorCode::noTransport:
      return "noTransport";
    case ProductUpdateErrorCode::notHttps:
      return "notHttps";
    case ProductUpdateErrorCode::noAnswer:
      return "noAnswer";
    case ProductUpdateErrorCode::badResponse:
      return "badResponse";
  }
  return "badResponse";
}

ProductUpdateManifest ProductUpdateChecker::fetchManifest() const {
  const ProductUpdateRequest request{
      site_.manifestURL,
      kRequestTimeoutMilliseconds,
      {{"Accept", std::string(kAcceptHeader)}, {"Cache-Control", std::string(kCacheControlHeader)}},
  };
  if (!transport_) throw ProductUpdateError(ProductUpdateErrorCode::noTransport, "no transport");
  const ProductUpdateResponse response = transport_(request);
  if (!hasSuccessStatus(response.status)) throw badResponse("status");
  const auto [scheme, host] = schemeAndHost(response.finalURL);
  if (scheme != "https") throw badResponse("scheme");
  // Always the configured site's host, whatever address was asked: a
  // redirect must never hand the manifest to another host.
  if (host != site_.host) throw badResponse("host");
  if (response.body.size() > kMaximumManifestBytes) throw badResponse("size");
  return ProductUpdateManifest::decode(response.body);
}

// A manifest may only name the built-in page of the language, so the page
// offered is always ours.
std::string ProductUpdateChecker::productPageURL(const std::string& candidate, const std::string& languageCode) const {
  const QUrl url(QString::fromStdString(candidate), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https")) return {};
  if (url.host().isEmpty() || url.host().toStdString() != site_.host) return {};
  const auto builtInPage = site_.productPageURLs.find(languageCode);
  if (builtInPage == site_.productPageURLs.end()) return {};
  if (url != QUrl(QString::fromStdString(builtInPage->second), QUrl::StrictMode)) return {};
  return builtInPage->second;
}

namespace {

// Qt's network access needs an application object; a command-line mode or a
// test may have none, and then one lives for the one exchange.
class ApplicationForExchange {
 public:
  ApplicationForExchange() {
    if (QCoreApplication::instance() == nullptr) application_.emplace(argumentCount_, arguments_);
  }

 private:
  static inline int argumentCount_ = 1;
  static inline char programName_[] = "Ambrel";
  static inline char* arguments_[] = {programName_, nullptr};
  std::optional<QCoreApplication> application_;
};

bool answeredWithError(QNetworkReply::NetworkError error) {
  const int code = static_cast<int>(error);
  return (code >= QNetworkReply::ContentAccessDenied && code < QNetworkReply::ProtocolUnknownError) ||
         code >= QNetworkReply::InternalServerError;
}

ProductUpdateResponse fetchOverNetwork(const ProductUpdateRequest& request, const QList<QSslCertificate>& extraAuthorities,
                                       int wholeExchangeMilliseconds) {
  const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https")) throw ProductUpdateError(ProductUpdateErrorCode::notHttps, "not an HTTPS address");

  const ApplicationForExchange application;
  // A manager per exchange: no cache, no cookies or connections kept between checks.
  QNetworkAccessManager manager;
  manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkRequest networkRequest(url);
  networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  networkRequest.setTransferTimeout(request.timeoutMilliseconds);
  for (const auto& [name, value] : request.headers) {
    networkRequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!extraAuthorities.isEmpty()) tls.addCaCertificates(extraAuthorities);
  networkRequest.setSslConfiguration(tls);

  std::unique_ptr<QNetworkReply> reply(manager.get(networkRequest));
  QByteArray body;
  bool tooLarge = false;
  bool timedOut = false;
  QEventLoop loop;
  QTimer resourceTimer;
  resourceTimer.setSingleShot(true);
  QObject::connect(&resourceTimer, &QTimer::timeout, &loop, [&] {
    timedOut = true;
    reply->abort();
  });
  // Read as the body arrives and stop one byte past the limit: a large
  // reply is never held whole.
  QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
    while (!tooLarge && reply->bytesAvailable() > 0) {
      const qint64 room = static_cast<qint64>(ProductUpdateChecker::kMaximumManifestBytes) + 1 - body.size();
      body += reply->read(room);
      if (body.size() > static_cast<qint64>(ProductUpdateChecker::kMaximumManifestBytes)) {
        tooLarge = true;
        reply->abort();
      }
    }
  });
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  resourceTimer.start(wholeExchangeMilliseconds);
  if (!reply->isFinished()) loop.exec();
  resourceTimer.stop();

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  ProductUpdateResponse response{status.isValid() ? status.toInt() : 0, reply->url().toString().toStdString(), {}};
  if (tooLarge) {
    response.body = body.toStdString();
    return response;
  }
  if (timedOut) throw ProductUpdateError(ProductUpdateErrorCode::noAnswer, "the update server did not answer in time");
  if (!status.isValid()) throw ProductUpdateError(ProductUpdateErrorCode::noAnswer, "no HTTP response: " + reply->errorString().toStdString());
  if (reply->error() != QNetworkReply::NoError) {
    // A server's refusal (404, 500...) is still its answer; anything else
    // (a refused redirect, a cut connection, a timeout) is no answer.
    if (!answeredWithError(reply->error()) || hasSuccessStatus(response.status)) {
      throw ProductUpdateError(ProductUpdateErrorCode::noAnswer, reply->errorString().toStdString());
    }
    return response;
  }
  const qint64 room = static_cast<qint64>(ProductUpdateChecker::kMaximumManifestBytes) + 1 - body.size();
  if (room > 0 && reply->isOpen()) body += reply->read(room);
  response.body = body.toStdString();
  return response;
}

}  // namespace

ProductUpdateTransport networkUpdateTransport(std::string extraTrustedCertificatesPem, int wholeExchangeMilliseconds) {
  const QList<QSslCertificate> extraAuthorities =
      extraTrustedCertificatesPem.empty()
          ? QList<QSslCertificate>{}
          : QSslCertificate::fromData(QByteArray::fromStdString(extraTrustedCertificatesPem), QSsl::Pem);
  return [extraAuthorities, wholeExchangeMilliseconds](const ProductUpdateRequest& request) {
    return fetchOverNetwork(request, extraAuthorities, wholeExchangeMilliseconds);
  };
}

}  // namespace morve::app
