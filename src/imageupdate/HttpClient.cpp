/*
 * Turns one request into a chain of single-hop libcurl transfers. HttpClient::Do checks the URL
 * and builds a fresh Transfer per hop; its run drives a private multi handle until the hop
 * completes, fails, the context ends or the header limit passes. Meanwhile libcurl feeds the
 * static callbacks, which fill the HttpResponse that run was given. Do, not libcurl, follows
 * redirects, so scheme, count and credentials are settled before the next hop connects. The Share
 * outlives the hops and carries connections from one to the next.
 */
#include "imageupdate/HttpClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/Text.h"

namespace brasklet::imageupdate {

namespace {

// Longest single wait in the transfer loop, so the context and the header deadline are looked at
// again at least this often even without a wakeup.
constexpr long kPollMillis = 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx answers, such as 304, are not followed and reach the caller as ordinary responses.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error transportError(std::string text) { return Error(std::move(text), ErrorKind::UrlRequest); }

// A context error as a failed request: the cause stays reachable for Is(ErrCanceled) and the like.
Error contextError(const Error& cause) { return Error::WrapText(cause.Text(), cause, ErrorKind::UrlRequest); }

// Owns a libcurl URL handle. `h` is null when allocation failed, so users check it before the
// first call.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Copies the part out because libcurl allocates the string and wants it back through curl_free.
  // A part the URL lacks gives nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
  }
};

// One hop of a request: a single transfer, no redirects followed.
class Transfer {
 public:
  // Good for one run only: run creates the handles without releasing earlier ones. The options are
  // held by reference and must outlive the transfer.
  Transfer(const HttpOptions& options, const Context& ctx, CURLSH* share)
      : options_(options), ctx_(ctx), share_(share) {}
  ~Transfer() {
    // Members are destroyed only after this body, so the registration is dropped by hand before
    // its `multi_` goes. The easy handle must then leave the multi handle before either is cleaned
    // up, and the header list is freed once nothing uses it.
    wake_ = Context::Registration{};
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the transfer; on success `response` holds status, headers, body and the redirect target (if any).
  Status run(const std::string& method, const std::string& url,
             const std::vector<std::pair<std::string, std::string>>& headers, HttpResponse& response,
             std::string& redirectURL);

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static CURLcode onSSLContext(CURL* curl, void* sslCtx, void* user);
  Error curlError(CURLcode code) const;

  const HttpOptions& options_;
  Context ctx_;
  CURLSH* share_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  // libcurl writes here for as long as the easy handle lives, hence a member and not a local of
  // run. Empty means libcurl gave no detail.
  char errbuf_[CURL_ERROR_SIZE] = {};
  HttpResponse* response_ = nullptr;
  // Once true, the header deadline in run no longer applies and curlError stops reporting timeouts
  // as missing headers.
  bool headersDone_ = false;
  // Carries the cause out of the TLS callback, which can only hand libcurl a code.
  bool caFileFailed_ = false;
  // Declared last so that it goes first: its callback wakes `multi_`.
  Context::Registration wake_;
};

// Receives one header line per call, not null-terminated. For "HTTP/1.1 404 Not Found" the three
// characters after the first space give 404. Returning anything but the full size would make
// libcurl abort the transfer.
std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  std::string_view line = TrimSpace(std::string_view(data, size * count));
  HttpResponse& r = *self->response_;
  if (line.starts_with("HTTP/")) {
    // A new status line, also after an interim "100 Continue": only the final answer's headers count.
    auto space = line.find(' ');
    r.StatusCode = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    r.Headers.clear();
  } else if (line.empty()) {
    // A blank line closes a header block. After a 1xx status another block follows, so the header
    // deadline stays in force.
    if (r.StatusCode >= 200) self->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The first of repeated headers wins, as a registry's single-valued headers expect.
    r.Headers.try_emplace(ToLowerASCII(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

// Keeps at most MaxBody bytes. With a limit of 1048576 and 1040000 held, room is 8576: a
// 16384-byte chunk adds 8576 bytes, and returning 0 ends the transfer with CURLE_WRITE_ERROR,
// which run accepts because Truncated is set. A body of exactly the limit is not marked as cut.
std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  HttpResponse& r = *self->response_;
  self->headersDone_ = true;
  std::size_t n = size * count;
  std::size_t room = self->options_.MaxBody - std::min(self->options_.MaxBody, r.Body.size());
  if (n > room) {
    // What lies beyond the limit is never read: the transfer ends here.
    r.Body.append(data, room);
    r.Truncated = true;
    return 0;
  }
  r.Body.append(data, n);
  return n;
}

// Installed by run only when ExtraCAFile holds a non-empty name, so the dereference is valid.
CURLcode Transfer::onSSLContext(CURL*, void* sslCtx, void* user) {
  auto* self = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  // Added to the store that already holds the system bundle, so both are trusted.
  if (X509_STORE_load_file(store, self->options_.ExtraCAFile->c_str()) != 1) {
    self->caFileFailed_ = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

Error Transfer::curlError(CURLcode code) const {
  if (caFileFailed_) {
    return transportError(fmt::format("cannot load the CA file {} named by SSL_CERT_FILE", *options_.ExtraCAFile));
  }
  // An expired connect timeout arrives here and gets the same text as the deadline check in run.
  if (code == CURLE_OPERATION_TIMEDOUT && !headersDone_) return transportError("timeout awaiting response headers");
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  return transportError(detail);
}

Status Transfer::run(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers, HttpResponse& response,
                     std::string& redirectURL) {
  response_ = &response;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return Fail(transportError("curl initialisation failed"));

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  // Do must inspect each target first; libcurl still reports it through CURLINFO_REDIRECT_URL.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Nothing but the headers may take longer than the header limit to arrive, connecting included.
  const long headerMillis = static_cast<long>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(options_.ResponseHeaderTimeout).count()));
  // At least 1, because 0 would select libcurl's own default connect timeout.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, headerMillis);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (options_.ExtraCAFile && !options_.ExtraCAFile->empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  if (method == "HEAD") {
    // NOBODY also keeps libcurl from waiting for the body that a HEAD answer's Content-Length
    // announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& [name, value] : headers) {
    headers_ = curl_slist_append(headers_, fmt::format("{}: {}", name, value).c_str());
  }
  // libcurl does not copy the list, so it stays allocated until the destructor.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_multi_add_handle(multi_, e);

  CURLM* multi = multi_;
  // May be called from another thread, which curl_multi_wakeup allows. A wakeup sent before the
  // poll makes that poll return at once, so a context ending between check and wait is not missed.
  wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });

  const auto headerDeadline = std::chrono::steady_clock::now() + options_.ResponseHeaderTimeout;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (auto err = ctx_.Err()) return Fail(contextError(*err));
    if (!headersDone_ && std::chrono::steady_clock::now() >= headerDeadline) {
      return Fail(transportError("timeout awaiting response headers"));
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return Fail(transportError(curl_multi_strerror(mc)));
    }
    int queued = 0;
    // The multi handle holds a single easy handle, so one DONE message settles the result.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) break;
    long wait = kPollMillis;
    if (!headersDone_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headerDeadline - std::chrono::steady_clock::now());
      // The cast rounds down, so 1 is added: 250.6 ms left waits 251, 5 s left waits 1000, and a
      // deadline just passed waits 1 instead of a negative time.
      wait = std::clamp<long>(static_cast<long>(left.count()) + 1, 1, kPollMillis);
    }
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr); mc != CURLM_OK) {
      return Fail(transportError(curl_multi_strerror(mc)));
    }
  }
  // A context that ended during the last round wins over a completed transfer.
  if (auto err = ctx_.Err()) return Fail(contextError(*err));
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && response.Truncated)) return Fail(curlError(result));

  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.StatusCode);
  char* location = nullptr;
  // libcurl has already made a relative Location absolute. The string belongs to the easy handle,
  // so it is copied before the Transfer goes.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    redirectURL = location;
  }
  return {};
}

}  // namespace

// Its address is libcurl's user data, so it must not move; copies of a client hold it through a
// shared_ptr.
struct HttpClient::Share {
  CURLSH* handle = curl_share_init();
  // Indexed by the curl_lock_data value, so work on DNS entries does not block work on
  // connections.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    // Each hop has its own multi handle, and a connection cache kept there would vanish with it.
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() { curl_share_cleanup(handle); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// An absent header and one with an empty value look the same to the caller.
std::string HttpResponse::Header(std::string_view lowerName) const {
  auto it = Headers.find(lowerName);
  return it == Headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient() : HttpClient(HttpOptions{}) {}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  globalInit();
  share_ = std::make_shared<Share>();
  // The environment is read once, here. An ExtraCAFile that is set but empty skips this lookup and
  // adds no CA.
  if (!options_.ExtraCAFile) {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') options_.ExtraCAFile = file;
  }
}

std::optional<URLOrigin> ParseOrigin(std::string_view url) {
  CurlUrl u;
  if (u.h == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  // Fills in the scheme's port, so an https URL naming 443 equals one naming none.
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return URLOrigin{ToLowerASCII(*scheme), ToLowerASCII(*host), port.value_or("")};
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, HttpRequest request) const {
  globalInit();
  auto first = ParseOrigin(request.URL);
  if (!first) return Fail(transportError(fmt::format("invalid URL {}", Quote(request.URL))));
  if (first->Scheme != "https") {
    return Fail(transportError(fmt::format("refusing {} URL {}: only https is used", first->Scheme, Quote(request.URL))));
  }
  std::string url = request.URL;
  // With MaxRedirects at 10 up to 11 transfers run; a redirect answered by the eleventh is the
  // error.
  for (int redirects = 0;; ++redirects) {
    if (auto err = ctx.Err()) return Fail(contextError(*err));
    HttpResponse response;
    response.URL = url;
    std::string next;
    Transfer transfer(options_, ctx, share_->handle);
    if (auto done = transfer.run(request.Method, url, request.Headers, response, next); !done) {
      return Fail(done.error());
    }
    // A redirect status without a usable target is returned as it is.
    if (!isRedirect(response.StatusCode) || next.empty()) return response;

    if (redirects >= options_.MaxRedirects) {
      return Fail(transportError(fmt::format("stopped after {} redirects", options_.MaxRedirects)));
    }
    auto target = ParseOrigin(next);
    if (!target || target->Scheme != "https") {
      return Fail(transportError(fmt::format("refusing redirect to {}: only https is used", Quote(next))));
    }
    // A token given for one registry host must not travel to another one.
    if (target->Host != first->Host || target->Port != first->Port) {
      // The comparison is with the first request, not the previous hop, and the header stays gone
      // even if a later redirect leads back.
      std::erase_if(request.Headers, [](const auto& header) { return ToLowerASCII(header.first) == "authorization"; });
    }
    // 303 turns a GET into a GET; HEAD stays HEAD: nothing else to change for the methods used here.
    url = std::move(next);
  }
}

}  // namespace brasklet::imageupdate
