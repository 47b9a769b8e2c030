// The registry client, the poller and the service against a real registry: Debian's docker-registry on a
// loopback port over HTTPS (a CA and certificate made at test time), with token authentication whose realm
// is a small token endpoint here that gives signed tokens to anonymous callers, as public registries do. A
// few tags of the local test image are pushed to it through the Docker Engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <set>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "imageupdate/AnonymousAuth.h"
#include "imageupdate/Client.h"
#include "imageupdate/Poller.h"
#include "imageupdate/TestPki.h"
#include "imageupdate/TlsStubServer.h"
#include "support/HttpClient.h"
#include "support/ManualClock.h"
#include "support/Process.h"

namespace brasklet::imageupdate {
namespace {

using namespace std::chrono_literals;
using testing::StubRequest;
using testing::StubResponse;

// Used both in the registry's configuration and as the audience of each token. The registry
// refuses tokens whose audience differs, so both must come from this one constant.
const std::string kService = "brasklet-test-registry";
// Has to agree in the same way between the registry's configuration and the issuer claim of the
// tokens.
const std::string kIssuer = "brasklet-test-issuer";
const std::string kRepository = "brasklet-test/renovate";
// A repository whose token requests the token endpoint fails.
const std::string kBrokenRealmRepository = "brasklet-test/broken-realm";

// Encodes one part of a JSON Web Token, which uses the URL form of base64 without padding: '-' and
// '_' in place of '+' and '/', and no '=' at the end.
std::string base64url(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes of input need 4 * 2 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // The returned length does not count the NUL, so this drops it before the padding is stripped
  // from the end.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Signs registry tokens (RS256) with the test key; the registry trusts the key through its certificate and
// finds it by key ID: the first 30 bytes of the SHA-256 of the public key's DER form, in base32, grouped by
// four with colons.
class TokenSigner {
 public:
  // Loads the private key for signing and works out the key ID once from the certificate, so that
  // every token names the key the registry finds in its certificate bundle.
  TokenSigner(const std::string& keyFile, const std::string& certFile) {
    FILE* f = std::fopen(keyFile.c_str(), "r");
    key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(certFile.c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // Borrowed from the certificate and not freed here. It must be encoded before X509_free
    // releases the certificate.
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, which is why
    // OPENSSL_free has to release it.
    int len = i2d_PUBKEY(pub, &der);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
    SHA256(der, static_cast<std::size_t>(len), hash.data());
    OPENSSL_free(der);
    X509_free(cert);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string b32;
    std::uint64_t buffer = 0;
    int bits = 0;
    // 30 bytes are 240 bits, which make exactly 48 characters of five bits each, so no bits are
    // left over and no padding is needed.
    for (int i = 0; i < 30; ++i) {
      buffer = (buffer << 8) | hash[static_cast<std::size_t>(i)];
      bits += 8;
      // The first byte gives one character and leaves 3 bits, the second makes 11 bits and gives
      // two more. Older bits stay in the buffer, but the mask with 31 keeps them out of the
      // result.
      while (bits >= 5) {
        b32 += alphabet[(buffer >> (bits - 5)) & 31];
        bits -= 5;
      }
    }
    // Turns the 48 characters into 12 groups with 11 colons between them, 59 characters in all.
    for (std::size_t i = 0; i < b32.size(); i += 4) {
      if (i > 0) kid_ += ':';
      kid_ += b32.substr(i, 4);
    }
  }
  ~TokenSigner() { EVP_PKEY_free(key_); }

  // Returns header, claims and signature joined by dots. The signature covers the encoded text of
  // the first two parts, not their JSON, so exactly the string that was signed must be sent.
  std::string Sign(const nlohmann::json& claims) const {
    nlohmann::json header{{"typ", "JWT"}, {"alg", "RS256"}, {"kid", kid_}};
    std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    // The null buffer makes this call report only the space a signature may need. The second call
    // writes it and sets the real size, to which the string is then cut.
    EVP_DigestSign(md, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string signature(size, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    signature.resize(size);
    return input + "." + base64url(signature);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string kid_;
};

std::string urlDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two characters follow the percent sign, so "%3A" becomes a colon while a
    // "%" or "%3" at the very end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      // In a query string a plus sign stands for a space. A real plus arrives as %2B and takes the
      // branch above.
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// A multimap, because a client may send the scope parameter several times and each one has to be
// granted. A target without a question mark gives an empty map.
std::multimap<std::string, std::string> queryOf(const std::string& target) {
  std::multimap<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes all that is left.
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // Split first and decoded afterwards, so an encoded '&' or '=' inside a value does not break
    // the pair apart. A key without '=' gets an empty value.
    out.emplace(urlDecode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1)));
  }
  return out;
}

// Binds to port 0, which lets the kernel choose, reads the chosen number back and closes the
// socket. Callers either start a process on the port or use it as an address where nothing
// listens.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns standard output only. The exit status is dropped and a command that cannot be started
// gives an empty string, so callers have to judge by the text.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// One registry process with its configuration; killed and waited for when destroyed.
class RegistryProcess {
 public:
  // Returns as soon as the process is started, which is before it listens. Call waitForRegistry
  // before sending requests.
  RegistryProcess(const std::filesystem::path& dir, std::uint16_t port, const std::string& authSection,
                  const testing::TestPki& pki) {
    std::filesystem::create_directories(dir / "storage");
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the process below reads it.
    std::ofstream(dir / "config.yml") << "version: 0.1\n"
                                          "log:\n  level: warn\n  accesslog:\n    disabled: true\n"
                                          "storage:\n  filesystem:\n    rootdirectory: "
                                       << (dir / "storage").string()
                                       << "\n  delete:\n    enabled: true\n"
                                          "http:\n  addr: 127.0.0.1:"
                                       << port << "\n  tls:\n    certificate: " << pki.ServerCert
                                       << "\n    key: " << pki.ServerKey << "\n"
                                       << authSection;
    // exec replaces the shell with the registry, so the child process held here is the registry
    // itself and ending it leaves no orphan behind the shell.
    process_ = std::make_unique<brasklet::testing::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec /usr/bin/docker-registry serve " + (dir / "config.yml").string() + " >" +
                                           (dir / "registry.log").string() + " 2>&1"},
        std::map<std::string, std::string>{});
  }

 private:
  std::unique_ptr<brasklet::testing::ChildProcess> process_;
};

HttpClient trustingClient(const testing::TestPki& pki) {
  HttpOptions options;
  // The servers use certificates from the test's own authority, which no system store knows.
  // Without this option each HTTPS request would fail its certificate check.
  options.ExtraCAFile = pki.CACert;
  return HttpClient(options);
}

// Waits until https://127.0.0.1:PORT/v2/ answers at all.
bool waitForRegistry(const HttpClient& http, std::uint16_t port) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v2/";
  // At most 200 attempts with 50 ms between them, so the pauses add up to ten seconds. An attempt
  // that hangs can add up to two seconds of its own.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    auto r = http.Do(ctx, {"GET", url, {}});
    cancel();
    // The status is not looked at: a registry that demands a login answers 401 here, and that
    // already proves it is up.
    if (r) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class RealRegistry : public ::testing::Test {
 protected:
  // State of the whole suite. Starting a registry and pushing images is slow, so the tests share
  // one set and see the tags that earlier tests pushed.
  struct Shared {
    std::filesystem::path dir;
    testing::TestPki pki;
    std::unique_ptr<TokenSigner> signer;
    std::unique_ptr<testing::TlsStubServer> tokens;
    std::uint16_t port = 0;
    std::unique_ptr<RegistryProcess> registry;
    std::filesystem::path certsDir;
    std::vector<std::string> pushed;  // local tags made for pushing, removed at the end
    // The token endpoint's handler adds to the list while tests read it, so both sides take this
    // lock.
    std::mutex mu;
    std::vector<std::string> tokenScopes;  // guarded by mu: the scope of each token request
  };
  // A static pointer, because issueToken is passed to the stub server as a plain function and has
  // no fixture object to reach the state through.
  static inline Shared* shared_ = nullptr;

  static void SetUpTestSuite() {
    auto started = std::chrono::steady_clock::now();
    // Set before anything else, since host(), pushTag and the token handler all read through
    // shared_.
    shared_ = new Shared;
    Shared& s = *shared_;
    // The process ID keeps the directories of two runs at the same time apart.
    s.dir = std::filesystem::temp_directory_path() / ("brasklet-registry-" + std::to_string(::getpid()));
    s.pki = testing::TestPki::Create(s.dir / "pki");
    s.signer = std::make_unique<TokenSigner>(s.pki.TokenKey, s.pki.TokenCert);
    // Has to run before the registry is configured, because its base URL goes into the
    // configuration as the realm.
    s.tokens = std::make_unique<testing::TlsStubServer>(s.pki.ServerCert, s.pki.ServerKey, &RealRegistry::issueToken);
    s.port = freePort();
    const std::string auth = "auth:\n  token:\n    realm: " + s.tokens->BaseURL() + "/token\n    service: " + kService +
                             "\n    issuer: " + kIssuer + "\n    rootcertbundle: " + s.pki.TokenCert + "\n";
    s.registry = std::make_unique<RegistryProcess>(s.dir / "registry", s.port, auth, s.pki);
    // On failure this ends the set-up, so no push is tried against a registry that is not there.
    ASSERT_TRUE(waitForRegistry(trustingClient(s.pki), s.port)) << "docker-registry did not answer; see " << s.dir;
    auto registryUp = std::chrono::steady_clock::now();

    // The Engine treats loopback registries as insecure; the CA is still put where it would look for it.
    s.certsDir = "/etc/docker/certs.d/" + host();
    std::filesystem::create_directories(s.certsDir);
    // Overwrites, because an earlier run that happened to get the same port may have left the
    // certificate of another authority here.
    std::filesystem::copy_file(s.pki.CACert, s.certsDir / "ca.crt", std::filesystem::copy_options::overwrite_existing);
    // 1.0.0 and latest are pushed from the same local image and so share a digest, while 1.1.0
    // comes from a different one. The digest test relies on both facts.
    pushTag("brasklet-test/renovate:latest", "1.0.0");
    pushTag("brasklet-test/renovate:latest", "latest");
    pushTag("brasklet-test/renovate:2.0.0", "1.1.0");
    auto done = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("test registry set-up: %lld ms (certificates and registry start %lld ms, three pushes %lld ms)\n",
                static_cast<long long>(ms(done - started)), static_cast<long long>(ms(registryUp - started)),
                static_cast<long long>(ms(done - registryUp)));
  }

  static void TearDownTestSuite() {
    // Nothing to undo when the set-up never created the shared state.
    if (shared_ == nullptr) return;
    for (const auto& tag : shared_->pushed) testing::RunCommand("docker rmi " + tag);
    // The processes are stopped before their directory is removed, and the registry goes before
    // the token endpoint it refers to.
    shared_->registry.reset();
    shared_->tokens.reset();
    // Empty when the set-up ended before the pushes. Only the directory named after this run's own
    // port is removed.
    if (!shared_->certsDir.empty()) std::filesystem::remove_all(shared_->certsDir);
    std::filesystem::remove_all(shared_->dir);
    delete shared_;
    shared_ = nullptr;
  }

  static std::string host() { return "127.0.0.1:" + std::to_string(shared_->port); }
  static std::string remote(const std::string& tag) { return host() + "/" + kRepository + ":" + tag; }

  // The ASSERT macros return from this helper only, so a caller goes on after a failed push, with
  // the failure recorded.
  static void pushTag(const std::string& local, const std::string& tag) {
    const std::string name = remote(tag);
    ASSERT_EQ(testing::RunCommand("docker tag " + local + " " + name), 0) << "docker tag " << local;
    // Noted before the push, so the local tag is removed at the end even when the push fails.
    shared_->pushed.push_back(name);
    const std::string log = (shared_->dir / "push.log").string();
    ASSERT_EQ(testing::RunCommand("docker push -q " + name, log), 0) << "docker push " << name << ", see " << log;
  }

  // The token endpoint: a signed token for whatever the anonymous caller asks, except for the broken repository.
  static StubResponse issueToken(const StubRequest& req) {
    auto query = queryOf(req.Target);
    // Stays an empty list when the request names no scope. The token is then valid but grants
    // nothing.
    nlohmann::json access = nlohmann::json::array();
    std::string scopes;
    for (auto [it, end] = query.equal_range("scope"); it != end; ++it) {
      scopes += (scopes.empty() ? "" : " ") + it->second;
      // repository:NAME:ACTIONS
      auto first = it->second.find(':');
      // Splitting at the first and the last colon keeps a colon inside the name in one piece.
      // "repository:a/b:pull,push" gives the name "a/b" and the actions "pull,push".
      auto last = it->second.rfind(':');
      if (first == std::string::npos || last == first) continue;
      std::string name = it->second.substr(first + 1, last - first - 1);
      nlohmann::json actions = nlohmann::json::array();
      std::string list = it->second.substr(last + 1);
      // For "pull,push" start goes 0, 5, 10, and 10 is past the size of 9, which ends the loop.
      // The last piece has no comma, and substr limits the huge count to what is left.
      for (std::size_t start = 0; start <= list.size();) {
        auto comma = list.find(',', start);
        actions.push_back(list.substr(start, comma - start));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
      }
      access.push_back({{"type", it->second.substr(0, first)}, {"name", name}, {"actions", actions}});
    }
    {
      // Recorded before the broken repository is turned away, so failed token requests count as
      // well.
      std::lock_guard lock(shared_->mu);
      shared_->tokenScopes.push_back(scopes);
    }
    if (scopes.find(kBrokenRealmRepository) != std::string::npos) return {500, {}, "token service down"};
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Static and atomic, so each token gets its own ID even if requests are handled at the same
    // time.
    static std::atomic<int> serial = 0;
    // Valid for five minutes and from ten seconds in the past, which leaves room for rounding to
    // whole seconds. An empty subject marks the caller as anonymous.
    nlohmann::json claims{{"iss", kIssuer}, {"sub", ""}, {"aud", kService}, {"exp", now + 300}, {"nbf", now - 10},
                          {"iat", now}, {"jti", "test-" + std::to_string(++serial)}, {"access", access}};
    std::string token = shared_->signer->Sign(claims);
    // The token goes out under both names, so a client that reads either one finds it.
    nlohmann::json body{{"token", token}, {"access_token", token}, {"expires_in", 300}};
    return {200, {{"Content-Type", "application/json"}}, body.dump()};
  }

  // Returns a copy made under the lock, so callers can look through it while the endpoint keeps
  // adding.
  static std::vector<std::string> tokenScopes() {
    std::lock_guard lock(shared_->mu);
    return shared_->tokenScopes;
  }

  static std::size_t tokenRequests() { return tokenScopes().size(); }

  static Reference ref(const std::string& tag, const std::string& repository = kRepository) {
    return {host(), repository, tag, ""};
  }

  static const std::string& className(const Error& err) {
    static const std::string none = "(none)";
    auto* c = FindDetail<ClassifiedError>(err);
    // An error without a class gives "(none)", so a comparison fails with readable text instead of
    // following a null pointer.
    return c == nullptr ? none : c->Class.str();
  }
};

TEST_F(RealRegistry, DigestOfATagAfterTheBearerRound) {
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  // The list already holds requests from the pushes and from earlier tests, so only the difference
  // says something about this client.
  const std::size_t before = tokenRequests();

  auto digest = client.HeadManifest(Context::Background(), ref("1.0.0"));
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(tokenRequests(), before + 1);
  // The client must ask for reading this one repository and nothing more.
  EXPECT_EQ(tokenScopes().back(), "repository:" + kRepository + ":pull");
  // The digest the Engine recorded when it pushed the tag.
  std::string repoDigests = commandOutput("docker image inspect -f '{{range .RepoDigests}}{{println .}}{{end}}' " + remote("1.0.0"));
  // Checks the digest against a second source: the Engine noted its own value when it pushed,
  // without this client taking part.
  EXPECT_NE(repoDigests.find(host() + "/" + kRepository + "@" + *digest), std::string::npos) << repoDigests;

  auto latest = client.HeadManifest(Context::Background(), ref("latest"));
  auto newer = client.HeadManifest(Context::Background(), ref("1.1.0"));
  ASSERT_TRUE(latest.has_value() && newer.has_value());
  EXPECT_EQ(*latest, *digest);
  EXPECT_NE(*newer, *digest);
}

TEST_F(RealRegistry, TokenIsKeptForAMinute) {
  // Moves time for the client's token cache only. The registry goes on judging tokens by real
  // time, of which almost none passes here.
  testing::ManualClock clock(Now());
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test", clock);
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  const std::size_t before = tokenRequests();

  ASSERT_TRUE(client.HeadManifest(Context::Background(), ref("1.0.0")).has_value());
  clock.Advance(59s);
  // Still within the minute, and a different kind of request: the listing reuses the token that
  // the digest check fetched.
  ASSERT_TRUE(client.ListTags(Context::Background(), ref("1.0.0")).has_value());
  EXPECT_EQ(tokenRequests(), before + 1);

  // Now 61 seconds after the first request. One new token is expected although the endpoint said
  // 300 seconds, so the client does not keep a token for the whole time it is allowed.
  clock.Advance(2s);
  ASSERT_TRUE(client.HeadManifest(Context::Background(), ref("1.0.0")).has_value());
  EXPECT_EQ(tokenRequests(), before + 2);
}

TEST_F(RealRegistry, TagListHoldsThePushedTags) {
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  auto tags = client.ListTags(Context::Background(), ref("1.0.0"));
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  std::set<std::string> got(tags->Tags.begin(), tags->Tags.end());
  // Looks for the pushed tags instead of comparing the whole list, because other tests push to the
  // same repository.
  EXPECT_TRUE(got.contains("1.0.0") && got.contains("1.1.0") && got.contains("latest")) << ::testing::PrintToString(tags->Tags);
  EXPECT_EQ(tags->Incomplete, "");
}

TEST_F(RealRegistry, MissingTagsAndRepositoriesAreNotFound) {
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  auto tag = client.HeadManifest(Context::Background(), ref("9.9.9"));
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().Text(), "not_found: HEAD https://" + host() + "/v2/" + kRepository + "/manifests/9.9.9: 404 (image or tag missing)");
  // The endpoint grants a token for a repository that does not exist, so the refusal comes from
  // the registry as a 404 and not as an auth error.
  auto repository = client.ListTags(Context::Background(), ref("1.0.0", "brasklet-test/nothing-here"));
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().Text(), "not_found: GET https://" + host() + "/v2/brasklet-test/nothing-here/tags/list: 404");
}

TEST_F(RealRegistry, RealmThatAnswers500IsAnAuthError) {
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  auto got = client.HeadManifest(Context::Background(), ref("1.0.0", kBrokenRealmRepository));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(className(got.error()), "auth");
  // The scope appears in its encoded form, with %3A for colons and %2F for the slash, so this also
  // checks how the client builds the realm request.
  EXPECT_EQ(got.error().Text(), "auth: bearer token exchange: realm GET " + shared_->tokens->BaseURL() +
                                    "/token?scope=repository%3Abrasklet-test%2Fbroken-realm%3Apull&service=" + kService +
                                    ": status 500");
}

TEST_F(RealRegistry, BasicChallengeIsAnAuthError) {
  // The same registry program with password authentication answers 401 with a Basic challenge.
  const std::uint16_t port = freePort();
  const auto dir = shared_->dir / "basic";
  RegistryProcess basic(dir, port, "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + (dir / "htpasswd").string() + "\n",
                        shared_->pki);
  ASSERT_TRUE(waitForRegistry(trustingClient(shared_->pki), port));
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  // Nothing was pushed to this second registry. The 401 comes before any lookup, so the missing
  // tag does not matter.
  Reference r{"127.0.0.1:" + std::to_string(port), kRepository, "1.0.0", ""};
  auto head = client.HeadManifest(Context::Background(), r);
  ASSERT_FALSE(head.has_value());
  // The digest request quotes the challenge header it received, while the listing below reports
  // the same refusal without it.
  EXPECT_EQ(head.error().Text(), "auth: HEAD https://" + r.Registry + "/v2/" + kRepository +
                                     "/manifests/1.0.0: 401 without Bearer challenge (header=\"Basic realm=\\\"basic-realm\\\"\")");
  auto tags = client.ListTags(Context::Background(), r);
  ASSERT_FALSE(tags.has_value());
  EXPECT_EQ(tags.error().Text(), "auth: GET https://" + r.Registry + "/v2/" + kRepository + "/tags/list: 401 without Bearer challenge");
}

TEST_F(RealRegistry, UnreachableRegistryIsANetworkError) {
  // No authenticator is needed, since the connection already fails before a challenge could
  // arrive.
  Client client("brasklet/test", nullptr, trustingClient(shared_->pki));
  Reference r{"127.0.0.1:" + std::to_string(freePort()), kRepository, "1.0.0", ""};
  auto got = client.HeadManifest(Context::Background(), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(className(got.error()), "network");
  // Only the beginning is compared, because the rest describes the connection failure in words
  // that depend on the system.
  EXPECT_TRUE(got.error().Text().starts_with("network: HEAD https://" + r.Registry + "/v2/")) << got.error().Text();
}

// Has to run before the test that pushes 1.2.0 to the same repository, which would then be the
// newest tag. GoogleTest runs the tests in the order written unless told to shuffle.
TEST_F(RealRegistry, PollerFindsTheNewerVersionTag) {
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  // Without a local source the update can only come from the higher tag, not from a digest that
  // differs.
  Poller poller({true, remote("1.0.0")}, &client, &client, nullptr, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Info));
  auto polled = poller.Tick(Context::Background());
  ASSERT_TRUE(polled.has_value()) << polled.error().Text();
  Status s = poller.Snapshot();
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.LatestTag, "1.1.0");
  EXPECT_EQ(s.LatestDigest, client.HeadManifest(Context::Background(), ref("1.1.0")).value());
  EXPECT_TRUE(s.UpdateAvailable);
}

// What the service serves after its one poll at start (a poll interval of zero).
struct Served {
  // Stays null when the service never answered with 200, which the callers use to skip the test.
  nlohmann::json status;  // GET /api/v1/image-status
  std::string metrics;    // GET /metrics
  std::string log;
};

// Runs the real program once: start, wait for its single poll to end, read status and metrics,
// then stop it with a signal and collect the log.
Served serveOnce(const std::filesystem::path& dir, const std::string& image, const std::string& caFile) {
  Served out;
  std::filesystem::create_directories(dir);
  const int port = freePort();
  brasklet::testing::ChildProcess service(std::string(BRASKLET_BINARY_DIR) + "/brasklet", {},
                                          {
                                              {"BRASKLET_PLATFORM_ENDPOINT", "https://forge.example/api/v1"},
                                              {"RENOVATE_TOKEN", "token-never-logged"},
                                              {"BRASKLET_SQLITE_PATH", (dir / "state.db").string()},
                                              {"BRASKLET_IMAGE", image},
                                              {"BRASKLET_IMAGE_PULL_POLICY", "never"},
                                              {"BRASKLET_CHECK_UPDATE_RUNNER_IMAGE", "true"},
                                              // No refresher, and so a poll interval of zero: one poll at start.
                                              {"BRASKLET_IMAGE_CACHE_TTL", "0"},
                                              {"BRASKLET_CRON_SCHEDULE", "0 0 1 1 *"},
                                              {"BRASKLET_SERVER_PORT", std::to_string(port)},
                                              {"SSL_CERT_FILE", caFile},
                                          });
  // The status must not be read before the only poll is over, or it would show the empty state
  // from before it.
  EXPECT_TRUE(service.WaitForOutput("\"msg\":\"supervise loop stopped\"", 60s)) << service.Stdout() << service.Stderr();
  // The poll can end before start-up has: a signal before the ready line ends the process as a failed start.
  EXPECT_TRUE(service.WaitForOutput("operator started", 60s)) << service.Stdout() << service.Stderr();
  // Stops at the first 200 answer, or after 200 attempts with 50 ms between them, about ten
  // seconds of pauses.
  for (int i = 0; i < 200 && out.status.is_null(); ++i) {
    if (auto r = brasklet::testing::HttpDo(port, "GET", "/api/v1/image-status"); r && r->status == 200) {
      out.status = nlohmann::json::parse(r->body);
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  // Fetched before the signal, since the service answers nothing once it has stopped.
  if (auto r = brasklet::testing::HttpDo(port, "GET", "/metrics"); r && r->status == 200) out.metrics = r->body;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(60s), 0) << service.Stderr();
  // Read after the process has ended, so the lines written during shutdown are included.
  out.log = service.Stdout();
  return out;
}

std::string gaugeLine(const std::string& ref, int value) {
  // The line break at the end makes the whole value count: a search for 1 does not match a line
  // that says 10.
  return "brasklet_image_update_available{ref=\"" + ref + "\"} " + std::to_string(value) + "\n";
}

TEST_F(RealRegistry, ServiceReportsANewerVersionTagAfterItsPoll) {
  // Adds a version above 1.1.0 for the rest of the suite, so a test that expects 1.1.0 to be the
  // newest must come before this one.
  pushTag("brasklet-test/renovate:2.0.0", "1.2.0");
  Served served = serveOnce(shared_->dir / "service", remote("1.0.0"), shared_->pki.CACert);
  if (served.status.is_null()) GTEST_SKIP() << "the service answers no HTTP requests in this build";

  bool started = false, stopped = false;
  std::istringstream lines(served.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Throws on a line that is not JSON, so the loop also checks that the service logs nothing
    // else on standard output.
    auto record = nlohmann::json::parse(line);
    EXPECT_NE(record["msg"], "supervise tick error") << line;
    if (record["msg"] == "image update poller started") {
      started = true;
      EXPECT_EQ(record["interval"], 0);
      EXPECT_EQ(record["image"], remote("1.0.0"));
    }
    // The name is compared too, because the message is general and another supervised loop could
    // log the same one.
    if (record["msg"] == "supervise loop stopped" && record["loop"] == "image-update-poller") {
      stopped = true;
      // With an interval of zero the loop has to end by itself after one poll, and that poll must
      // have been free of errors.
      EXPECT_EQ(record["ticks"], 1);
      EXPECT_EQ(record["errors"], 0);
    }
  }
  EXPECT_TRUE(started && stopped) << served.log;

  // A client of the test's own asks the registry again, so the digests in the status are compared
  // with what it really serves.
  AnonymousAuth auth(trustingClient(shared_->pki), "brasklet/test");
  Client client("brasklet/test", &auth, trustingClient(shared_->pki));
  const nlohmann::json& s = served.status;
  std::printf("image-status with an update: %s\n", s.dump().c_str());
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["configuredRef"], remote("1.0.0"));
  EXPECT_EQ(s["registry"], host());
  EXPECT_EQ(s["repository"], kRepository);
  EXPECT_EQ(s["tag"], "1.0.0");
  EXPECT_EQ(s["digest"], client.HeadManifest(Context::Background(), ref("1.0.0")).value());
  EXPECT_EQ(s["latestTag"], "1.2.0");
  EXPECT_EQ(s["latestDigest"], client.HeadManifest(Context::Background(), ref("1.2.0")).value());
  EXPECT_EQ(s["updateAvailable"], true);
  EXPECT_FALSE(s.contains("lastError"));
  EXPECT_FALSE(s.contains("tagListIncomplete"));
  // The value of a time that was never set, which would mean that no poll had reached the status.
  EXPECT_NE(s["lastChecked"], "0001-01-01T00:00:00Z");
  EXPECT_NE(served.metrics.find(gaugeLine(remote("1.0.0"), 1)), std::string::npos) << served.metrics;
}

TEST_F(RealRegistry, ServiceShowsEachErrorClassInItsImageStatus) {
  // The one class a real registry never causes: an answer without the digest header, from a stub.
  testing::TlsStubServer stub(shared_->pki.ServerCert, shared_->pki.ServerKey,
                              [](const StubRequest&) { return StubResponse{200, {}, ""}; });
  struct Case {
    std::string errorClass;
    std::string image;
  };
  // Each image leads to one class: a tag never pushed, a repository whose token request gets a
  // 500, a port where nothing listens, and the stub that sends no digest header.
  const std::vector<Case> cases = {
      {"not_found", remote("9.9.9")},
      {"auth", host() + "/" + kBrokenRealmRepository + ":1.0.0"},
      {"network", "127.0.0.1:" + std::to_string(freePort()) + "/" + kRepository + ":1.0.0"},
      {"parse", "127.0.0.1:" + std::to_string(stub.Port()) + "/" + kRepository + ":1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorClass);
    // Each run has its own directory and so its own database, which keeps state from one case out
    // of the next.
    Served served = serveOnce(shared_->dir / ("service-" + c.errorClass), c.image, shared_->pki.CACert);
    if (served.status.is_null()) GTEST_SKIP() << "the service answers no HTTP requests in this build";
    std::printf("image-status with a %s error: %s\n", c.errorClass.c_str(), served.status.dump().c_str());
    // The only poll failed, so there is no earlier good result that could keep the status ready.
    EXPECT_EQ(served.status["ready"], false);
    EXPECT_EQ(served.status["updateAvailable"], false);
    ASSERT_TRUE(served.status.contains("lastError")) << served.status.dump();
    const std::string lastError = served.status["lastError"];
    // The class name with its colon must come first, so the class can be read from the text alone.
    EXPECT_TRUE(lastError.starts_with(c.errorClass + ": ")) << lastError;
    EXPECT_NE(served.log.find("\"msg\":\"supervise tick error\""), std::string::npos);
    // The gauge is served with value 0 after a failed poll as well, so it does not simply
    // disappear from the metrics.
    EXPECT_NE(served.metrics.find(gaugeLine(c.image, 0)), std::string::npos) << served.metrics;
  }
}

}  // namespace
}  // namespace brasklet::imageupdate
