// The update check: its rules over a substituted transport, then the network
// transport against a real HTTPS server on loopback (openssl s_server with a
// certificate made for the test).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "app/model/product_update_checker.h"
#include "platform/bounded_run.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "platform/testing/threads_ended.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;
using morve::testing::TemporaryFolder;

// Qt's network access lets go of its connections on a thread of its own
// ("QNetworkAccessManager thread"), which on a loaded machine may outlive
// the exchange; what it still holds when the program ends would read as a
// leak. The tests end only once no such thread runs, however long that is.
class NetworkThreadsEnded : public ::testing::Environment {
 public:
  void TearDown() override {
    while (networkThreadRuns()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  static bool networkThreadRuns() {
    const std::vector<std::string> names = morve::testing::otherThreadNames();
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.starts_with("QNetworkAccessM"); });
  }
};
const ::testing::Environment* const networkThreadsEnded = ::testing::AddGlobalTestEnvironment(new NetworkThreadsEnded);

std::string manifestJson(const std::string& latest, const std::string& pageJa = "https://www.morve.example/ja/ambrel/",
                         const std::string& pageEn = "https://www.morve.example/en/ambrel/") {
  return R"({"schemaVersion":1,"latestVersion":")" + latest + R"(","minimumVersion":"1.0","downloadUrlJa":")" + pageJa +
         R"(","downloadUrlEn":")" + pageEn +
         R"(","releaseNotesJa":"","releaseNotesEn":"","mandatory":false})";
}

// A manifest padded with spaces to exactly `size` bytes.
std::string manifestOfSize(const std::string& latest, std::size_t size) {
  std::string json = manifestJson(latest);
  json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

std::string kind(const ProductUpdateCheckResult& result) {
  if (std::holds_alternative<ProductUpdateUpToDate>(result)) return "upToDate";
  if (std::holds_alternative<ProductUpdateFailed>(result)) return "failed";
  return "updateAvailable " + std::get<ProductUpdateAvailability>(result).productPageURL;
}

const std::string kManifestAt = "https://www.morve.example/updates/ambrel.json";

TEST(ProductUpdateChecker, TransportTable) {
  struct Case {
    std::string name;
    std::string current;
    std::string language;
    int status;
    std::string finalURL;
    std::string body;
    bool transportThrows;
    std::string expected;
  };
  const std::string en = "updateAvailable https://www.morve.example/en/ambrel/";
  const std::string ja = "updateAvailable https://www.morve.example/ja/ambrel/";
  const std::string zh = "updateAvailable https://www.morve.example/zh-hans/ambrel/";
  const std::vector<Case> cases = {
      {"same version written longer", "1.2", "en", 200, kManifestAt, manifestJson("1.2.0"), false, "upToDate"},
      {"running newer", "2.0", "en", 200, kManifestAt, manifestJson("1.9.9"), false, "upToDate"},
      {"newer published", "1.2", "en", 200, kManifestAt, manifestJson("1.10"), false, en},
      {"redirected to another host", "1.2", "en", 200, "https://elsewhere.example/ambrel.json", manifestJson("1.10"), false,
       "failed"},
      {"host with the site's name as its start", "1.2", "en", 200, "https://WWW.morve.example.evil/ambrel.json", manifestJson("1.10"),
       false, "failed"},
      {"redirected to plain http", "1.2", "en", 200, "http://www.morve.example/updates/ambrel.json", manifestJson("1.10"), false,
       "failed"},
      {"no final address", "1.2", "en", 200, "", manifestJson("1.10"), false, "failed"},
      {"not modified", "1.2", "en", 304, kManifestAt, manifestJson("1.10"), false, "failed"},
      {"not found", "1.2", "en", 404, kManifestAt, manifestJson("1.10"), false, "failed"},
      {"body at the limit", "1.2", "en", 200, kManifestAt, manifestOfSize("1.10", 65536), false, en},
      {"body one byte past the limit", "1.2", "en", 200, kManifestAt, manifestOfSize("1.10", 65537), false, "failed"},
      {"transport failure", "1.2", "en", 200, kManifestAt, "", true, "failed"},
      {"not a manifest", "1.2", "en", 200, kManifestAt, R"({"latestVersion":"2"})", false, "failed"},
      {"published version unreadable", "1.2", "en", 200, kManifestAt, manifestJson("2.x"), false, "failed"},
      {"japanese built-in page", "1.2", "ja", 200, kManifestAt, manifestJson("1.10"), false, ja},
      {"japanese page elsewhere falls back", "1.2", "ja", 200, kManifestAt,
       manifestJson("1.10", "https://www.morve.example/ja/other/"), false, ja},
      {"japanese page on another host falls back", "1.2", "ja", 200, kManifestAt,
       manifestJson("1.10", "https://phish.example/ja/ambrel/"), false, ja},
      {"english page over http falls back", "1.2", "en", 200, kManifestAt,
       manifestJson("1.10", "", "http://www.morve.example/en/ambrel/"), false, en},
      {"traditional chinese offered simplified page", "1.2", "zh-Hant", 200, kManifestAt, manifestJson("1.10"), false, zh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int requests = 0;
    const ProductUpdateChecker checker(ProductUpdateSite::builtIn(), [&](const ProductUpdateRequest& request) {
      ++requests;
      EXPECT_EQ(request.url, kManifestAt);
      EXPECT_EQ(request.timeoutMilliseconds, 4000);
      EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"},
                                                                                  {"Cache-Control", "no-cache"}}));
      if (c.transportThrows) throw std::runtime_error("connection refused");
      return ProductUpdateResponse{c.status, c.finalURL, c.body};
    });
    EXPECT_EQ(kind(checker.check(c.current, c.language)), c.expected);
    EXPECT_EQ(requests, 1);
  }
}

TEST(ProductUpdateChecker, UnreadableRunningVersionFailsWithoutARequest) {
  for (const std::string current : {"", "v", "1..2", "1.2b"}) {
    int requests = 0;
    const ProductUpdateChecker checker(ProductUpdateSite::builtIn(), [&](const ProductUpdateRequest&) {
      ++requests;
      return ProductUpdateResponse{200, kManifestAt, manifestJson("9")};
    });
    EXPECT_EQ(kind(checker.check(current, "en")), "failed") << current;
    EXPECT_EQ(requests, 0) << current;
  }
}

TEST(ProductUpdateChecker, AvailabilityCarriesThePublishedTextAndTheWholeManifest) {
  const std::string json = manifestJson("v1.10");
  const ProductUpdateChecker checker(ProductUpdateSite::builtIn(), [&](const ProductUpdateRequest&) {
    return ProductUpdateResponse{200, kManifestAt, json};
  });
  const auto result = checker.check("1.2", "en");
  ASSERT_TRUE(std::holds_alternative<ProductUpdateAvailability>(result));
  const auto& availability = std::get<ProductUpdateAvailability>(result);
  EXPECT_EQ(availability.latestVersion, "v1.10");
  EXPECT_EQ(availability.manifest, ProductUpdateManifest::decode(json));
  // A version with blanks around it is shown nowhere: the check fails.
  const ProductUpdateChecker untrimmed(ProductUpdateSite::builtIn(), [&](const ProductUpdateRequest&) {
    return ProductUpdateResponse{200, kManifestAt, manifestJson(" v1.10 ")};
  });
  EXPECT_EQ(kind(untrimmed.check("1.2", "en")), "failed");
}

// A certificate for "localhost" and 127.0.0.1 made here with openssl, and
// its key, in PEM.
struct LoopbackCertificate {
  std::string certificate;
  std::string key;
};

LoopbackCertificate makeLoopbackCertificate() {
  const TemporaryFolder folder("morve-update-certificate");
  const BoundedRunResult made = runBounded({
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (folder.path() / "key.pem").string(), "-out",
       (folder.path() / "certificate.pem").string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      std::chrono::minutes(2),
  });
  if (!made.status.succeeded()) throw std::runtime_error("openssl req: " + made.errors);
  return {morve::testing::fileText(folder.path() / "certificate.pem"), morve::testing::fileText(folder.path() / "key.pem")};
}

// The test program's application, which the server's thread needs for its
// event loop; the exchanges under test then run within it, as in Ambrel.
void testApplication() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
}

// An HTTPS server on 127.0.0.1, in a thread of its own, with a certificate
// trusted by the transport under test only. Each connection's request is
// answered with the whole HTTP response the test gave for its path (a 404
// for any other path), and the connection is then closed. Like a real
// server it takes any number of connections at once: a client that keeps
// one connection open (as Qt does for the first host of a redirect) never
// holds up the next.
class LoopbackHttpsServer {
 public:
  LoopbackHttpsServer() : tls_(makeLoopbackCertificate()) {
    testApplication();
    std::promise<int> listening;
    std::future<int> port = listening.get_future();
    thread_.reset(QThread::create([this, &listening] { serve(listening); }));
    thread_->start();
    port_ = port.get();
  }

  ~LoopbackHttpsServer() {
    thread_->quit();
    thread_->wait();
  }

  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // `path` is answered with `response` from now on.
  void answer(const std::string& path, const std::string& response) {
    const std::lock_guard lock(mutex_);
    responses_[path] = response;
  }

  int port() const { return port_; }
  const std::string& certificate() const { return tls_.certificate; }
  std::string url(const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://localhost:" + std::to_string(port_) + "/" + path;
  }

 private:
  void serve(std::promise<int>& listening) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(tls_.certificate), QSsl::Pem));
    configuration.setPrivateKey(QSslKey(QByteArray::fromStdString(tls_.key), QSsl::Rsa, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslServer server;
    server.setSslConfiguration(configuration);
    // The handshake is never cut for taking long on a loaded machine.
    server.setHandshakeTimeout(std::numeric_limits<int>::max());
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
      while (QTcpSocket* connection = server.nextPendingConnection()) take(connection);
    });
    if (!server.listen(QHostAddress::LocalHost, 0)) {
      listening.set_exception(std::make_exception_ptr(std::runtime_error("listen: " + server.errorString().toStdString())));
      return;
    }
    listening.set_value(server.serverPort());
    QEventLoop loop;
    loop.exec();
  }

  // Reads the request up to its blank line, answers it and closes.
  void take(QTcpSocket* connection) {
    QObject::connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    const auto request = std::make_shared<QByteArray>();
    const auto read = [this, connection, request] {
      if (request->contains("\r\n\r\n")) return;
      *request += connection->readAll();
      if (!request->contains("\r\n\r\n")) return;
      connection->write(QByteArray::fromStdString(responseFor(*request)));
      connection->disconnectFromHost();
    };
    QObject::connect(connection, &QTcpSocket::readyRead, connection, read);
    read();
  }

  std::string responseFor(const QByteArray& request) {
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const std::string path = words.size() >= 2 && words[1].startsWith('/') ? words[1].mid(1).toStdString() : "";
    const std::lock_guard lock(mutex_);
    const auto found = responses_.find(path);
    return found != responses_.end() ? found->second : "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }

  const LoopbackCertificate tls_;
  std::unique_ptr<QThread> thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> responses_;
};

std::string okResponse(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ProductUpdateSite loopbackSite(int port, const std::string& path) {
  ProductUpdateSite site = ProductUpdateSite::builtIn();
  site.manifestURL = "https://localhost:" + std::to_string(port) + "/" + path;
  site.host = "localhost";
  return site;
}

// Every exchange here is about what is answered, not how fast: on a loaded
// machine the product's few seconds may pass, so the limits are long, yet
// well inside the test's own limit.
constexpr int kPatientMilliseconds = 120000;

ProductUpdateTransport patientTransport(const std::string& trustedCertificate) {
  const ProductUpdateTransport network = networkUpdateTransport(trustedCertificate, kPatientMilliseconds);
  return [network](ProductUpdateRequest request) {
    request.timeoutMilliseconds = kPatientMilliseconds;
    return network(request);
  };
}

// A redirect to `path` of the server at `port`, by `scheme` and `host`.
std::string redirectTo(const std::string& scheme, const std::string& host, int port, const std::string& path) {
  return "HTTP/1.0 302 Found\r\nContent-Length: 0\r\nLocation: " + scheme + "://" + host + ":" + std::to_string(port) + "/" +
         path + "\r\n\r\n";
}

TEST(ProductUpdateChecker, FetchesOverLoopbackHttpsRefusingPlainRedirectsAndCuttingLongBodies) {
  LoopbackHttpsServer server;
  const int port = server.port();
  server.answer("at-limit", okResponse(manifestOfSize("1.10", 65536)));
  server.answer("same-host", redirectTo("https", "localhost", port, "at-limit"));
  server.answer("plain", redirectTo("http", "localhost", port, "at-limit"));
  server.answer("elsewhere", redirectTo("https", "127.0.0.1", port, "at-limit"));
  server.answer("one-past", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + manifestOfSize("1.10", 65537));
  server.answer("huge", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(4 << 20, ' '));
  server.answer("not-modified", "HTTP/1.0 304 Not Modified\r\n\r\n");
  const auto fetch = [&](const std::string& path, const std::string& scheme = "https") {
    return patientTransport(server.certificate())({server.url(path, scheme), 4000, {}});
  };
  const auto check = [&](const std::string& path, bool trusted = true) {
    return kind(ProductUpdateChecker(loopbackSite(port, path), patientTransport(trusted ? server.certificate() : ""))
                    .check("1.2", "en"));
  };
  const std::string available = "updateAvailable https://www.morve.example/en/ambrel/";

  const ProductUpdateResponse atLimit = fetch("at-limit");
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body.size(), 65536u);
  EXPECT_EQ(check("at-limit"), available);
  EXPECT_EQ(check("same-host"), available);
  try {
    fetch("plain");
    ADD_FAILURE() << "a plain redirect was followed";
  } catch (const ProductUpdateError& error) {
    EXPECT_EQ(error.code(), ProductUpdateErrorCode::noAnswer) << error.what();
  }
  EXPECT_EQ(check("plain"), "failed");
  EXPECT_EQ(check("one-past"), "failed");
  // A server's refusal is its answer, and no manifest.
  EXPECT_EQ(fetch("not-found").status, 404);
  EXPECT_EQ(check("not-found"), "failed");
  EXPECT_EQ(check("not-modified"), "failed");
  EXPECT_EQ(fetch("huge").body.size(), 65537u);
  // Without the test's certificate authority the server is not trusted.
  EXPECT_EQ(check("at-limit", /*trusted=*/false), "failed");
  // A plain address is never asked.
  try {
    fetch("at-limit", "http");
    ADD_FAILURE() << "a plain address was asked";
  } catch (const ProductUpdateError& error) {
    EXPECT_EQ(error.code(), ProductUpdateErrorCode::notHttps) << error.what();
  }
  // A redirect to another host is followed and the reply names where it
  // finally came from, which the check refuses (the table's case).
  const ProductUpdateResponse moved = fetch("elsewhere");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.finalURL, "https://127.0.0.1:" + std::to_string(port) + "/at-limit");
  EXPECT_EQ(check("elsewhere"), "failed");
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

// A server that takes the connection and never says a word: the check ends
// by its own time limits, as failed, however long the test waits for it.
TEST(ProductUpdateChecker, AServerThatNeverAnswersGivesFailed) {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  EXPECT_EQ(kind(ProductUpdateChecker(loopbackSite(port, "silent"), networkUpdateTransport()).check("1.2", "en")), "failed");
}

// A server that keeps sending, a few bytes at a time, a whole manifest that
// would take it far longer than the check's 5 s in all: the check gives up
// while the bytes still come, instead of waiting for the last one.
TEST(ProductUpdateChecker, AServerThatTricklesPastTheWholeLimitGivesFailed) {
  const TemporaryFolder folder("morve-update-trickle");
  const LoopbackCertificate tls = makeLoopbackCertificate();
  std::ofstream(folder.path() / "certificate.pem") << tls.certificate;
  std::ofstream(folder.path() / "key.pem") << tls.key;
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const UniqueFd toServer(input[1]);
  const UniqueFd fromServer(output[0]);
  std::optional<ChildProcess> server;
  {
    const UniqueFd serverInput(input[0]);
    const UniqueFd serverOutput(output[1]);
    // Without -HTTP, s_server sends the client whatever arrives on its
    // standard input, and prints what the client sent.
    SpawnRequest request;
    request.arguments = {"sh", "-c", "cd \"$1\" && exec /usr/bin/openssl s_server -accept 0 -cert certificate.pem -key key.pem",
                         "sh", folder.path().string()};
    request.environment = minimalEnvironment();
    request.descriptors = {{0, serverInput.get()}, {1, serverOutput.get()}};
    request.killWhenParentDies = true;
    server.emplace(ChildProcess::spawn("/bin/sh", request));
  }
  std::string printed;
  const auto awaitPrinted = [&](const std::regex& pattern, std::smatch& match) {
    while (!std::regex_search(printed, match, pattern)) {
      pollfd ready{fromServer.get(), POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) return false;
      char buffer[512];
      const ssize_t got = ::read(fromServer.get(), buffer, sizeof buffer);
      if (got <= 0) return false;
      printed.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  };
  std::smatch match;
  ASSERT_TRUE(awaitPrinted(std::regex(R"(ACCEPT \S*:(\d+))"), match)) << printed;
  const int port = std::stoi(match[1]);
  const std::string certificate = tls.certificate;
  auto result = std::async(std::launch::async, [port, certificate] {
    return ProductUpdateChecker(loopbackSite(port, "slow"), networkUpdateTransport(certificate)).check("1.2", "en");
  });
  // The request as it went over the wire: the manifest asked for as JSON,
  // past every cache.
  ASSERT_TRUE(awaitPrinted(std::regex("GET /slow HTTP/1\\.1\r?\n([\\s\\S]*?)\r?\n\r?\n"), match)) << printed;
  const std::string headers = match[1];
  EXPECT_TRUE(std::regex_search(headers, std::regex("(^|\n)Accept: application/json\r?(\n|$)"))) << headers;
  EXPECT_TRUE(std::regex_search(headers, std::regex("(^|\n)Cache-Control: no-cache\r?(\n|$)"))) << headers;

  const std::string body = manifestJson("1.10");
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(::write(toServer.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  // Two bytes each half second: the manifest would take about a minute.
  std::size_t sent = 0;
  while (result.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready && sent < body.size()) {
    const std::size_t step = std::min<std::size_t>(2, body.size() - sent);
    ASSERT_EQ(::write(toServer.get(), body.data() + sent, step), static_cast<ssize_t>(step));
    sent += step;
  }
  EXPECT_EQ(kind(result.get()), "failed");
  EXPECT_LT(sent, body.size()) << "the check ended before the whole manifest was sent";
  server->signal(SIGKILL);
  server->wait();
}

}  // namespace
}  // namespace morve::app

