// Sending against servers that misbehave: redirects, answers without end or
// cut short, requests that hang, header values that would forge further
// fields, proxies, and TLS peers that are not trusted.

#include <gmock/gmock.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ChannelSupport.h"
#include "ZozIduvur/DUZEIngestion.h"
#include "ZozIduvur/TestSeams.h"
#include "dispatchTest/Environment.h"
#include "dispatchTest/Waiting.h"

using duzetest::TestLog;
using foundationtest::HTTPServer;
using Reply = HTTPServer::Reply;

namespace {

using dispatch::testing::eventually;

class Sending : public duzetest::ChannelTest {
 protected:
  struct Outcome {
    std::mutex mutex;
    std::optional<DUZEHttpResponse> response;
    bool done() {
      std::lock_guard lock(mutex);
      return response.has_value();
    }
  };

  std::shared_ptr<Outcome> send(const std::string& path,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return sendTo(server_->baseUrl() + path, timeout);
  }
  std::shared_ptr<Outcome> sendTo(const std::string& url,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto outcome = std::make_shared<Outcome>();
    DUZEHttpRequest request{url, {}, "body", timeout};
    client_->sendAsync(std::move(request), [outcome](DUZEHttpResponse response) {
      std::lock_guard lock(outcome->mutex);
      outcome->response = std::move(response);
    });
    return outcome;
  }
  // Sends and waits for the answer.
  DUZEHttpResponse answerTo(const std::string& url,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto outcome = sendTo(url, timeout);
    EXPECT_TRUE(eventually([&] { return outcome->done(); })) << url;
    std::lock_guard lock(outcome->mutex);
    return outcome->response.value_or(DUZEHttpResponse{});
  }
};

std::string errorText(const DUZEHttpResponse& response) {
  return response.error ? response.error->localizedDescription() : std::string();
}

// Clears the proxy variables for one test (the machine's own must not take
// part), sets those the test asks for, and puts everything back at the end.
class ProxyEnvironment : public dispatch::testing::ScopedEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unset(name);
    }
  }
};

// A success's body is read for 100 ms instead of a second.
struct ShortSuccessBodyGrace {
  ShortSuccessBodyGrace() {
    DUZEHttpClientSeams::setSuccessBodyGraceForTesting(std::chrono::milliseconds(100));
  }
  ~ShortSuccessBodyGrace() { DUZEHttpClientSeams::setSuccessBodyGraceForTesting(std::nullopt); }
};

// Lowers the process's soft limit of open descriptors for its life.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t most) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(most, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// The sockets (by inode) of this machine's connections to `port` whose own
// end is open: connecting, connected, or closed by the server alone.
std::set<std::string> clientSocketsTo(int port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::set<std::string> sockets;
  while (std::getline(table, line)) {
    std::istringstream columns(line);
    std::array<std::string, 10> field;  // slot, local, remote, state, ..., inode
    for (auto& value : field) columns >> value;
    const size_t colon = field[2].find(':');
    if (colon == std::string::npos || std::stoi(field[2].substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    const int state = std::stoi(field[3], nullptr, 16);
    if (state == TCP_ESTABLISHED || state == TCP_SYN_SENT || state == TCP_CLOSE_WAIT) {
      sockets.insert(field[9]);
    }
  }
  return sockets;
}

// How many connections to `port` the clients hold at one moment. One read of
// the table may see a connection close behind it and another open ahead of
// it; one that is open in two reads was open between them.
size_t clientConnectionsTo(int port) {
  const auto first = clientSocketsTo(port);
  size_t both = 0;
  for (const auto& socket : clientSocketsTo(port)) both += first.count(socket);
  return both;
}

// A certificate for 127.0.0.1 signed by its own new key, in PEM form.
struct SelfSigned {
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// A TLS server on 127.0.0.1 with a self-signed certificate: every client
// that checks certificates refuses it during the handshake.
class UntrustedTLSServer {
 public:
  UntrustedTLSServer() {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, identity_.certificate);
    SSL_CTX_use_PrivateKey(context_, identity_.key);
    listenFd_ = foundationtest::listeningSocket(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~UntrustedTLSServer() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(context_);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listenFd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const timeval patience{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);  // fails: the client refuses the certificate
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SelfSigned identity_;
  SSL_CTX* context_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(Sending, AWholeHeaderBlockIsTheAnswerWhateverItsBodyDoes) {
  struct Case {
    const char* what;
    Reply reply;
    std::chrono::milliseconds timeout;
    long status;  // 0: a transport failure
    std::string body;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {"closed after the headers", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
       seconds(60), 200, ""},
      {"reset mid-body", Reply::reset("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"stat"),
       seconds(60), 200, ""},
      // Were the body awaited, the answer would come after a minute; it
      // comes after the grace.
      {"trickling", Reply::trickle(200), seconds(60), 200, ""},
      // Other answers bring their body; one that breaks off leaves the
      // status deciding, as one cut at the size limit does.
      {"refusal closed mid-body",
       Reply::raw("HTTP/1.1 401 No\r\nContent-Length: 100\r\n\r\nbad secret"), seconds(60), 401,
       "bad secret"},
      {"failure trickling past the time limit", Reply::trickle(503), milliseconds(300), 503, ""},
      // No complete header block of an answer: nothing was answered.
      {"interim answer only", Reply::raw("HTTP/1.1 100 Continue\r\n\r\n"), seconds(60), 0, ""},
      {"status line cut", Reply::raw("HTTP/1.1 200 O"), seconds(60), 0, ""},
      {"header block cut", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), seconds(60), 0,
       ""},
  };
  server_->setResponder([&](const HTTPServer::Request& request) {
    return cases.at(std::stoul(request.target.substr(1))).reply;
  });
  ShortSuccessBodyGrace grace;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto response = answerTo(server_->url("/" + std::to_string(i)), c.timeout);
    EXPECT_EQ(response.statusCode, c.status) << c.what;
    EXPECT_EQ(response.error != nullptr, c.status == 0) << c.what;
    if (c.status != 503) {
      EXPECT_EQ(response.body, c.body) << c.what;
    }
  }
}

TEST(HttpProxy, IsTakenFromTheEnvironmentAsLibcurlTakesIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string url;
    std::optional<std::string> proxy;
  };
  const std::string p = "http://p:1";
  const std::vector<Case> cases = {
      {{{"http_proxy", p}}, "http://h/logs", p},
      // Never in upper case for http (CGI programs get a header field there).
      {{{"HTTP_PROXY", p}}, "http://h/logs", std::nullopt},
      {{{"HTTPS_PROXY", p}}, "https://h/logs", p},
      {{{"https_proxy", "http://q:2"}, {"HTTPS_PROXY", p}}, "https://h/logs", "http://q:2"},
      {{{"http_proxy", ""}, {"ALL_PROXY", "socks5://s:3"}}, "http://h/logs", "socks5://s:3"},
      {{{"all_proxy", p}, {"ALL_PROXY", "http://q:2"}}, "https://h/", p},
      // Shown without its credentials; a missing scheme means http.
      {{{"http_proxy", "user:secret@p:1"}}, "http://h/", p},
      {{{"http_proxy", p}, {"no_proxy", "example.invalid"}},
       "http://a.example.invalid/",
       std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", "example.invalid"}}, "http://notexample.invalid/", p},
      {{{"http_proxy", p}, {"no_proxy", "foo, .EXAMPLE.invalid"}},
       "http://example.invalid./",
       std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "http://h/", std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://10.255.255.1/", std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://11.0.0.1/", p},
      {{{"http_proxy", p}, {"no_proxy", "::1"}}, "http://[::1]:8080/", std::nullopt},
      // libcurl 7.88's own reading of no_proxy, odd as it is in places: a
      // range matches no IPv6 address and no address at /0, which stands for
      // the address itself; anything after a prefix length leaves the entry
      // matching its address; "." names no host.
      {{{"http_proxy", p}, {"no_proxy", "0.0.0.0/0"}}, "http://10.9.9.9/", p},
      {{{"http_proxy", p}, {"no_proxy", "10.1.2.3/0"}}, "http://10.9.9.9/", p},
      {{{"http_proxy", p}, {"no_proxy", "10.9.9.9/0"}}, "http://10.9.9.9/", std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", "10.9.9.9/abc"}}, "http://10.9.9.9/", std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", "10.0.0.0/8/9"}}, "http://10.9.9.9/", std::nullopt},
      {{{"http_proxy", p}, {"no_proxy", "[::1]"}}, "http://[::1]/", p},
      {{{"http_proxy", p}, {"no_proxy", "::1/128"}}, "http://[::1]/", p},
      {{{"http_proxy", p}, {"no_proxy", "::/0"}}, "http://[::1]/", p},
      {{{"http_proxy", p}, {"no_proxy", "2001:db8::/32"}}, "http://[2001:db8::1]/", p},
      {{{"http_proxy", p}, {"no_proxy", "."}}, "http://h/", p},
      // Names are compared in their ASCII form.
      {{{"http_proxy", p}, {"no_proxy", "xn--bcher-kva.example"}},
       "http://b\xC3\xBC"
       "cher.example/",
       std::nullopt},
  };
  // libcurl reads host names in the locale's character set.
  const std::string locale = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  for (const auto& c : cases) {
    ProxyEnvironment environment;
    for (const auto& [name, value] : c.environment) environment.set(name, value);
    EXPECT_EQ(DUZEHttpClient::proxyForUrl(c.url), c.proxy)
        << c.url << " with " << c.environment.back().first << "=" << c.environment.back().second;
  }
  std::setlocale(LC_CTYPE, locale.c_str());
}

TEST_F(Sending, NoFailureShowsTheProxysUserNameOrPassword) {
  struct Case {
    const char* variable;
    std::string proxy;
    std::string url;
    std::string shown;
    std::vector<std::string> secrets;
  };
  const std::string dead = "127.0.0.1:" + std::to_string(foundationtest::closedPort());
  const std::string http = "http://ingestion.kestrix.invalid/logs";
  const std::string https = "https://ingestion.kestrix.invalid/logs";
  const std::vector<Case> cases = {
      // libcurl quotes the whole proxy in these two.
      {"http_proxy",
       "http://alice:S3cretPW@proxy.example:99999",
       http,
       "http://proxy.example:99999",
       {"alice", "S3cretPW"}},
      {"https_proxy",
       "gopher://alice:S3cretPW@proxy.example:8",
       https,
       "gopher://proxy.example:8",
       {"alice", "S3cretPW"}},
      {"all_proxy", "alice:S3cretPW@" + dead, http, "http://" + dead, {"alice", "S3cretPW"}},
      {"HTTPS_PROXY",
       "http://al%40ice:S3%2Fcret@" + dead,
       https,
       "http://" + dead,
       {"al@ice", "al%40ice", "S3/cret", "S3%2Fcret"}},
      // An unencoded '/' ends the host for libcurl, which then takes the user
      // name for the proxy's host and the password's start for its port.
      {"http_proxy",
       "http://localhost:1/s3cret@proxy.example:3128",
       http,
       "http://proxy.example:3128",
       {"localhost", "s3cret", "port 1 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    ProxyEnvironment environment;
    environment.set(c.variable, c.proxy);
    clearLines();
    const std::string error = errorText(answerTo(c.url));
    EXPECT_THAT(error, testing::HasSubstr(std::string(", through the proxy ") + c.shown +
                                          " set in " + c.variable));
    EXPECT_EQ(DUZEHttpClient::proxyForUrl(c.url), c.shown);
    auto texts = lines();
    texts.push_back(error);
    for (const auto& text : texts) {
      for (const auto& secret : c.secrets)
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(secret)));
    }
  }
}

TEST_F(Sending, NoPieceOfAPasswordShowsAndLibcurlsWordsStayWhole) {
  // A token longer than libcurl's error text, which quotes a proxy setting
  // it cannot read; and passwords that are words of libcurl's own text.
  std::string token;
  for (uint32_t i = 0, x = 1; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    token += "abcdefghijkmnpqrstuvwxyz23456789"[(x >> 16) % 32];
  }
  std::vector<std::string> pieces;  // every 8 characters of it
  for (size_t i = 0; i + 8 <= token.size(); ++i) pieces.push_back(token.substr(i, 8));
  const std::string dead = "127.0.0.1:" + std::to_string(foundationtest::closedPort());
  const std::vector<std::string> connecting = {"Failed to connect to 127.0.0.1",
                                               "Couldn't connect"};
  struct Case {
    std::string proxy;
    std::vector<std::string> shown;
    std::vector<std::string> secrets;
  };
  std::vector<Case> cases = {
      {"http://alice:" + token + "@proxy.example:99999", {"Couldn't resolve proxy name"}, pieces},
      {"http://alice:" + token + "@" + dead, connecting, pieces},
      {"http://alice:connect@proxy.example:99999",
       {"Unsupported proxy syntax in 'http://***@proxy.example:99999'"},
       {"connect"}},
  };
  for (const std::string password : {"connect", "127", "Couldn"}) {
    cases.push_back({"http://alice:" + password + "@" + dead, connecting, {":" + password + "@"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.substr(0, 40));
    ProxyEnvironment environment;
    environment.set("http_proxy", c.proxy);
    clearLines();
    const std::string error = errorText(answerTo("http://ingestion.kestrix.invalid/logs"));
    for (const auto& words : c.shown) EXPECT_THAT(error, testing::HasSubstr(words));
    auto texts = lines();
    texts.push_back(error);
    for (const auto& text : texts) {
      EXPECT_THAT(text, testing::Not(testing::HasSubstr("alice")));
      for (const auto& secret : c.secrets) {
        if (text.find(secret) == std::string::npos) continue;
        ADD_FAILURE() << "\"" << secret << "\" shows in: " << text;
        break;
      }
      // Stars stand only for a whole user part.
      for (size_t at = text.find("***"); at != std::string::npos; at = text.find("***", at + 3)) {
        EXPECT_EQ(text.substr(at - 3, 7), "://***@") << text;
      }
    }
  }
}

TEST_F(Sending, AUserNameNamedWithoutItsPasswordIsStarredOrItsDetailLeftOut) {
  const std::string dead = "127.0.0.1:" + std::to_string(foundationtest::closedPort());
  const std::string ingestion = "http://ingestion.kestrix.invalid/logs";
  struct Case {
    std::string proxy;  // none: the URL carries the credentials
    std::string url;
    std::string text;   // as another libcurl version may word it
    std::string shown;  // empty: left out
  };
  const std::vector<Case> cases = {
      {"http://alice.w:S3cret@" + dead, ingestion,
       "Could not resolve proxy: alice.w@proxy.example.com",
       "Could not resolve proxy: ***@proxy.example.com"},
      {"http://al%69ce.w:S3cret@" + dead, ingestion, "Proxy refused (alice.w@" + dead + ")",
       "Proxy refused (***@" + dead + ")"},
      {"http://alice.w:S3cret@" + dead, ingestion, "Proxy user alice.w was refused", ""},
      {"", "http://alice.w:S3cret@" + dead + "/logs", "Failed to log in as alice.w@" + dead,
       "Failed to log in as ***@" + dead},
      {"", "http://alice.w:S3cret@" + dead + "/logs", "No such user: alice.w", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyEnvironment environment;
    if (!c.proxy.empty()) environment.set("http_proxy", c.proxy);
    DUZEHttpClientSeams::setFailureTextForTesting([&](const std::string&) { return c.text; });
    clearLines();
    const std::string error = errorText(answerTo(c.url));
    DUZEHttpClientSeams::setFailureTextForTesting(nullptr);
    if (c.shown.empty()) {
      EXPECT_THAT(error, testing::StartsWith("Couldn't connect to server"));
    } else {
      EXPECT_THAT(error, testing::HasSubstr(c.shown));
    }
    auto texts = lines();
    texts.push_back(error);
    for (const auto& text : texts) EXPECT_THAT(text, testing::Not(testing::HasSubstr("alice")));
  }
}

TEST_F(Sending, ATransportFailureSaysWhyAndNamesTheProxy) {
  ProxyEnvironment environment;
  environment.set("https_proxy", "http://user:secret@" + server_->baseUrl().substr(7));
  // The tunnel opens, then closes before anything came through it: the
  // proxy's answer is not the ingestion's.
  server_->setResponder([](const HTTPServer::Request&) {
    return Reply::raw("HTTP/1.1 200 Connection established\r\n\r\n");
  });
  const auto response = answerTo("https://ingestion.kestrix.invalid/logs");
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_THAT(errorText(response), testing::HasSubstr("through the proxy " + server_->baseUrl() +
                                                      " set in https_proxy"));
  EXPECT_THAT(errorText(response), testing::Not(testing::HasSubstr("secret")));
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].method, "CONNECT");
}

TEST_F(Sending, AProxysDemandForCredentialsOverPlainHttpIsAFailureToSendNotARefusal) {
  ProxyEnvironment environment;
  environment.set("http_proxy", server_->baseUrl());
  server_->queueStatuses({407});
  group_ = makeGroup("http://ingestion.kestrix.invalid");
  auto unit =
      group_->addChannelUnitWithConfiguration(DUZEChannelUnitConfiguration("Unit", 1, 1, 1, 1));
  unit->enqueueItem(TestLog::named("kept"), 1);
  ASSERT_TRUE(eventually([&] { return recorder_->count("success") == 1; }));
  for (const auto& call : recorder_->calls()) {
    EXPECT_FALSE(call.starts_with("fail") || call.starts_with("disabled")) << call;
  }
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(duzetest::logNames(requests[1]), std::vector<std::string>{"kept"});
  EXPECT_TRUE(hasLine("the proxy asks for credentials (HTTP status 407)"));
}

TEST_F(Sending, AfterAFailedRoundNoLogsArrivingStartAnotherBeforeTheFlushInterval) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(foundationtest::closedPort());
  for (const bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "a proxy asking for credentials" : "a refused connection");
    ProxyEnvironment environment;
    if (proxy) {
      environment.set("http_proxy", server_->baseUrl());
      server_->setDefaultStatus(407);
    }
    const std::string id = proxy ? "Proxied" : "Refused";
    group_ = makeGroup(proxy ? "http://ingestion.kestrix.invalid" : refused);
    // Each log fills a batch; the flush interval outlasts the test.
    auto unit =
        group_->addChannelUnitWithConfiguration(DUZEChannelUnitConfiguration(id, 1, 100000, 1, 3));
    unit->enqueueItem(TestLog::named("first"), 1);
    ASSERT_TRUE(eventually([&] { return hasLine("of channel " + id + " could not be sent"); }));
    for (int i = 0; i < 20; ++i) {
      unit->enqueueItem(TestLog::named(std::to_string(i)), 1);
      group_->waitUntilIdle();
    }
    EXPECT_EQ(recorder_->count("willSend"), 1u);
    EXPECT_EQ(server_->requests().size(), 1u);  // the proxy's, of the first case
    EXPECT_EQ(storedRows(id), 21u);
    group_->shutdown();
    group_.reset();
  }
}

TEST_F(Sending, TrustIsReadOncePerClientNotAtEveryHandshake) {
  UntrustedTLSServer peer;
  const auto trust = dataDir() / "trust.pem";
  std::ofstream(trust) << SelfSigned().pem();
  DUZEHttpClientSeams::setCertificateAuthorityFileForTesting(trust.string());
  client_ = DUZEHttpClient::create();
  DUZEHttpClientSeams::setCertificateAuthorityFileForTesting(std::nullopt);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Closes too, since identical events in a row are merged into one.
  ASSERT_GE(inotify_add_watch(watch, trust.c_str(), IN_OPEN | IN_CLOSE), 0);
  for (int i = 0; i < 4; ++i) {
    const auto response = answerTo(peer.url("/logs"));
    EXPECT_EQ(response.statusCode, 0);
    // The refusal says why.
    EXPECT_THAT(errorText(response), testing::HasSubstr("self-signed certificate"));
  }
  int opens = 0;
  alignas(inotify_event) std::array<char, 4096> events;
  for (ssize_t n; (n = ::read(watch, events.data(), events.size())) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);
}

TEST_F(Sending, RedirectsAreFollowedWithTheBatchAndUnfollowableOnesAreRetried) {
  std::atomic<int> kind{0};
  server_->setResponder([&](const HTTPServer::Request& request) -> Reply {
    if (request.target.starts_with("/moved")) return 200;
    switch (kind.load()) {
      case 0:
        return Reply::redirect(302, "/moved" + request.target);
      case 1:
        return Reply::redirect(307, request.target);  // a loop
      case 2:
        return Reply::redirect(308, "ftp://127.0.0.1/logs");
      default:
        return 303;  // nowhere to go
    }
  });
  group_ = makeGroup(server_->baseUrl());
  auto unit =
      group_->addChannelUnitWithConfiguration(DUZEChannelUnitConfiguration("Unit", 1, 1, 1, 1));
  // Followed: the batch itself reaches the new place, and its answer counts.
  unit->enqueueItem(TestLog::named("moved"), 1);
  ASSERT_TRUE(eventually([&] { return recorder_->count("success") == 1; }));
  const auto arrived = server_->requests().back();
  EXPECT_EQ(arrived.method, "POST");
  EXPECT_EQ(arrived.target, "/moved/logs?api-version=1.0.0");
  EXPECT_EQ(duzetest::logNames(arrived), std::vector<std::string>{"moved"});
  // Not followable: each is a failure to retry, never a refusal.
  unit->enqueueItem(TestLog::named("kept"), 1);
  for (const auto& [next, expected] :
       std::vector<std::pair<int, std::string>>{{1, "Number of redirects hit maximum amount"},
                                                {2, "Unsupported protocol"},
                                                {3, "could not be sent (status 303)"}}) {
    kind = next;
    // A named copy: clang 14 lets no lambda capture a structured binding.
    const std::string line = expected;
    EXPECT_TRUE(eventually([&] { return hasLine(line); })) << line;
  }
  kind = 0;
  ASSERT_TRUE(eventually([&] { return recorder_->count("success") == 2; }));
  for (const auto& call : recorder_->calls()) {
    EXPECT_FALSE(call.starts_with("fail") || call.starts_with("disabled")) << call;
  }
  group_->waitUntilIdle();
  EXPECT_EQ(storedRows("Unit"), 0u);
}

TEST_F(Sending, ABacklogAgainstSuccessesWithoutEndHoldsAFewConnections) {
  ShortSuccessBodyGrace grace;
  // Counted at the client's end as each request comes in: the server learns
  // of a close only when a later byte fails to go, which a busy machine may
  // put off past the next batches.
  std::atomic<size_t> most{0};
  server_->setResponder([&most, port = server_->port()](const HTTPServer::Request&) {
    const size_t now = clientConnectionsTo(port);
    for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    return Reply::trickle(200);
  });
  group_ = makeGroup(server_->baseUrl());
  auto unit =
      group_->addChannelUnitWithConfiguration(DUZEChannelUnitConfiguration("Unit", 1, 1, 1, 3));
  {
    // Connections held for as long as their answers last would soon take
    // every descriptor the process may have.
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
    ScopedDescriptorLimit limit(static_cast<rlim_t>(open) + 48);
    for (int i = 0; i < 30; ++i) unit->enqueueItem(TestLog::named(std::to_string(i)), 1);
    ASSERT_TRUE(eventually([&] { return recorder_->count("success") == 30; }));
  }
  // The three batches in flight, and at least the one asking.
  EXPECT_GE(most.load(), 1u);
  EXPECT_LE(most.load(), 3u);
  EXPECT_EQ(server_->requests().size(), 30u);
  EXPECT_FALSE(hasLine("cannot send its logs"));
}

TEST_F(Sending, AnAnswerWithoutEndKeepsOnlyItsStartAndItsStatusDecides) {
  server_->setResponder([](const HTTPServer::Request&) { return Reply::endless(503); });
  auto outcome = send("/logs");
  ASSERT_TRUE(eventually([&] { return outcome->done(); }));
  EXPECT_EQ(outcome->response->statusCode, 503);
  EXPECT_FALSE(outcome->response->error);
  EXPECT_EQ(outcome->response->body.size(), kDUZEMaxResponseBodySize);
  EXPECT_TRUE(hasLine("the rest of it is not read"));
}

TEST_F(Sending, AnAnswerWithoutAStatusIsATransportFailure) {
  server_->setResponder([](const HTTPServer::Request&) {
    return Reply::raw("HTTP/20 13.1 Found\r\nContent-Length: 0\r\n\r\n");
  });
  auto outcome = send("/logs");
  ASSERT_TRUE(eventually([&] { return outcome->done(); }));
  EXPECT_EQ(outcome->response->statusCode, 0);
  EXPECT_TRUE(outcome->response->error);
}

TEST_F(Sending, HungRequestsHoldUpNoOtherAndEndOnTheirOwnTimeoutOrAtTheStop) {
  server_->setResponder([](const HTTPServer::Request& request) -> Reply {
    return request.target == "/hang" ? Reply::hang() : Reply(200);
  });
  auto hungUntilStop = send("/hang");
  auto hungBriefly = send("/hang", std::chrono::milliseconds(300));
  ASSERT_TRUE(server_->waitForRequests(2));
  auto answered = send("/ok");
  ASSERT_TRUE(eventually([&] { return answered->done(); }));
  EXPECT_EQ(answered->response->statusCode, 200);
  ASSERT_TRUE(eventually([&] { return hungBriefly->done(); }));
  EXPECT_EQ(hungBriefly->response->statusCode, 0);
  EXPECT_TRUE(hungBriefly->response->error);
  EXPECT_FALSE(hungUntilStop->done());
  // Dropping the client (as the program does when it stops) ends the last one
  // at once, long before its own timeout.
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    client_.reset();
    dropped = true;
  });
  EXPECT_TRUE(eventually([&] { return dropped.load(); }, std::chrono::seconds(5)));
  dropper.join();
  ASSERT_TRUE(hungUntilStop->done());
  EXPECT_EQ(hungUntilStop->response->statusCode, 0);
  EXPECT_TRUE(hungUntilStop->response->error);
}

TEST_F(Sending, HeaderValuesThatWouldForgeFieldsAreNeverSent) {
  auto forged = DUZEServiceIngestion::create(client_, server_->baseUrl(),
                                             "secret\r\nX-Injected: yes", "INSTALL-ID");
  auto fine = DUZEServiceIngestion::create(client_, server_->baseUrl(), "secret", "INSTALL-ID");
  std::atomic<int> finished{0};
  DUZEHttpResponse refused;
  forged->sendAsync({"batch", {TestLog::named("x")}}, [&](DUZEHttpResponse response) {
    refused = std::move(response);
    ++finished;
  });
  ASSERT_TRUE(eventually([&] { return finished == 1; }));
  // A later request that may go out shows that the refused one never did.
  fine->sendAsync({"batch", {TestLog::named("y")}}, [&](DUZEHttpResponse) { ++finished; });
  ASSERT_TRUE(eventually([&] { return finished == 2; }));
  EXPECT_EQ(refused.statusCode, 0);
  EXPECT_TRUE(refused.error);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(duzetest::logNames(server_->requests()[0]), std::vector<std::string>{"y"});
  EXPECT_TRUE(server_->requests()[0].header("x-injected").empty());
  EXPECT_TRUE(hasLine("is not sent: its header field App-Secret holds a line break"));
}

namespace {
class SendingStress : public Sending {};
}  // namespace

TEST_F(SendingStress, EveryRequestCompletesOnceWhileThreadsSendAndDropTheClient) {
  // A trickling success completes once only: at the end of its grace, or
  // with its status when the drop ends the reading of its body.
  server_->setResponder([](const HTTPServer::Request& request) -> Reply {
    if (request.target == "/trickle") return Reply::trickle(200);
    return request.target == "/hang" ? Reply::hang() : Reply(200);
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 30;
  std::atomic<int> answered{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, client = client_] {
      for (int i = 0; i < kPerThread; ++i) {
        const char* path = i % 10 == 0 ? "/hang" : i % 10 == 5 ? "/trickle" : "/ok";
        DUZEHttpRequest request{server_->baseUrl() + path, {}, "x"};
        client->sendAsync(std::move(request), [&](DUZEHttpResponse response) {
          ++(response.statusCode == 200 ? answered : cancelled);
        });
      }
    });
  }
  // The last sender to finish drops the client, while answers come in.
  client_.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered + cancelled, kThreads * kPerThread);
  EXPECT_GE(cancelled.load(), kThreads * kPerThread / 10);
}
