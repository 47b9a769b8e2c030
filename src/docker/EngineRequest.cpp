#include "docker/EngineRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/Text.h"

namespace brasklet::docker {

namespace {

// Bytes received but not yet read before the transfer is paused. Large enough that a whole log rarely
// pauses, small enough that a follow stream nobody reads cannot grow without bound.
constexpr std::size_t kMaxBuffered = 1 << 20;
// Upper bound for one wait in pump; the context is checked again at least this often even if no
// wake-up comes.
constexpr int kPollMillis = 1000;

// Requests may be opened from several threads at once, so the process-wide curl setup runs under
// call_once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct EngineRequest::Impl {
  Context ctx = Context::Background();
  EngineEndpoint endpoint;
  EngineCall call;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Set from the callbacks, which curl runs on the thread driving the transfer.
  long status = 0;
  bool headersDone = false;
  std::map<std::string, std::string, std::less<>> responseHeaders;
  std::string buffer;
  // Index of the first unread byte in buffer; buffer.size() - pos bytes are waiting for Read.
  std::size_t pos = 0;
  bool paused = false;
  // Set when curl reports the transfer done, and also by release(), so that pump never touches
  // freed handles.
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Declared last so that it is destroyed first: it may call curl_multi_wakeup on `multi`.
  Context::Registration wake;

  ~Impl() { release(); }

  // May run twice, from Close and then from the destructor, so the pointers are nulled. The
  // wake-up goes first because it uses the multi handle; the easy handle leaves the multi before
  // either is cleaned up, and the header list is freed last because the easy handle only refers to
  // it.
  void release() {
    wake = Context::Registration{};
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
    easy = nullptr;
    multi = nullptr;
    headers = nullptr;
    finished = true;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.starts_with("HTTP/")) {
      // A new status line: also after "100 Continue", whose headers are of no interest.
      auto space = trimmed.find(' ');
      self->status = space == std::string_view::npos ? 0 : std::atol(std::string(trimmed.substr(space + 1, 3)).c_str());
      self->responseHeaders.clear();
    } else if (trimmed.empty()) {
      if (self->status >= 200) self->headersDone = true;
    } else if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      self->responseHeaders[ToLowerASCII(TrimSpace(trimmed.substr(0, colon)))] = std::string(TrimSpace(trimmed.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->headersDone = true;
    // The limit is tested before the append, so the buffer can pass it by one chunk: with 1048575
    // unread bytes the next chunk is still taken. On a pause curl keeps the refused chunk and
    // delivers it again after the transfer resumes.
    if (self->buffer.size() - self->pos >= kMaxBuffered) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pos > 0 && self->pos == self->buffer.size()) {
      self->buffer.clear();
      self->pos = 0;
    }
    self->buffer.append(data, size * count);
    return size * count;
  }

  Error transferError() const {
    // curl's error buffer holds the more specific text but may be empty; the generic text for the
    // result code then stands in.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
      return Error(fmt::format("cannot connect to the Docker Engine at {}: {}", endpoint.Host, detail),
                   ErrorKind::Network);
    }
    return Error(fmt::format("docker engine request {} {}: {}", call.Method, call.Target, detail),
                 ErrorKind::Network);
  }

  // One round of the transfer: let curl work, note a finished transfer, and wait for the socket (or a
  // wake-up) when nothing came in. `ready` says when the caller has what it waits for.
  template <class Ready>
  Status pump(Ready ready) {
    // Success means either that ready() holds or that the transfer has finished, so callers must
    // test their own condition again afterwards. Testing ready() first lets Read hand out buffered
    // bytes even after the transfer or the context has ended.
    while (!ready()) {
      if (finished) return {};
      if (auto err = ctx.Err()) return Fail(*err);
      if (paused) {
        // Cleared before the call because curl_easy_pause may run onBody at once, and that may set
        // the flag again.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return Fail(Error(fmt::format("docker engine request {} {}: {}", call.Method, call.Target,
                                      curl_multi_strerror(mc)),
                          ErrorKind::Network));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // The callbacks may just have delivered what the caller wants; polling without this test
      // could wait up to a second for nothing.
      if (ready() || finished) return {};
      mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        return Fail(Error(fmt::format("docker engine request {} {}: {}", call.Method, call.Target,
                                      curl_multi_strerror(mc)),
                          ErrorKind::Network));
      }
    }
    return {};
  }
};

// status_ is read through impl_, which works because impl_ is declared first in the class and so
// is initialized first.
EngineRequest::EngineRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), status_(impl_->status) {}

EngineRequest::~EngineRequest() = default;

Result<std::unique_ptr<EngineRequest>> EngineRequest::Open(const Context& ctx, const EngineEndpoint& endpoint,
                                                           EngineCall call) {
  if (auto err = ctx.Err()) return Fail(*err);
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->endpoint = endpoint;
  impl->call = std::move(call);
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (impl->easy == nullptr || impl->multi == nullptr) return Fail(Error("docker engine request: curl init failed"));

  // Impl keeps its address when its unique_ptr moves into the EngineRequest, so the pointers given
  // to curl here stay valid. curl copies the string options, which lets url be a local.
  CURL* e = impl->easy;
  std::string url = impl->endpoint.BaseURL + impl->call.Target;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  // Only connecting is limited in time. There is no limit for the whole transfer, since a followed
  // stream may stay open for hours.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  // Chunked streams are handed out as they come; the Engine sends no compressed bodies.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!impl->endpoint.UnixSocket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, impl->endpoint.UnixSocket.c_str());
  }
  if (!impl->endpoint.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl->endpoint.CAFile.c_str());
  if (!impl->endpoint.CertFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, impl->endpoint.CertFile.c_str());
  if (!impl->endpoint.KeyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, impl->endpoint.KeyFile.c_str());

  // An empty "Expect:" stops curl from adding "Expect: 100-continue" to larger bodies and waiting
  // for the interim answer.
  impl->headers = curl_slist_append(impl->headers, "Expect:");
  if (impl->call.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (impl->call.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, impl->call.Method.c_str());
    }
    if (!impl->call.Body.empty()) {
      impl->headers = curl_slist_append(impl->headers, "Content-Type: application/json");
      // curl does not copy this body, so it must outlive the transfer; impl->call owns it.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, impl->call.Body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->call.Body.size()));
    } else if (impl->call.Method == "POST") {
      // Without explicit empty fields curl would take the POST body from its read callback, which
      // reads standard input by default.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->headers);
  curl_multi_add_handle(impl->multi, e);

  CURLM* multi = impl->multi;
  impl->wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  Impl* self = impl.get();
  if (auto st = self->pump([self] { return self->headersDone; }); !st) return Fail(st.error());
  // The transfer ended before a final header block was seen. A curl error is reported here; an
  // HTTP error status is not a failure at this level and stays for the caller to read from
  // StatusCode.
  if (!self->headersDone) {
    if (self->result != CURLE_OK) return Fail(self->transferError());
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &self->status);
  }
  return std::unique_ptr<EngineRequest>(new EngineRequest(std::move(impl)));
}

std::string EngineRequest::Header(std::string_view lowerName) const {
  auto it = impl_->responseHeaders.find(lowerName);
  return it == impl_->responseHeaders.end() ? std::string() : it->second;
}

// Returns 0 at the end of the body, and also for an empty buf. Buffered bytes go out first; only
// then does a closed stream or a failed transfer show as an error.
Result<std::size_t> EngineRequest::Read(std::span<char> buf) {
  Impl* self = impl_.get();
  if (buf.empty()) return 0;
  if (auto st = self->pump([self] { return self->pos < self->buffer.size(); }); !st) return Fail(st.error());
  if (self->pos < self->buffer.size()) {
    std::size_t n = std::min(buf.size(), self->buffer.size() - self->pos);
    std::memcpy(buf.data(), self->buffer.data() + self->pos, n);
    self->pos += n;
    // A reader that takes less than arrives would otherwise keep the consumed front forever.
    if (self->pos >= 64 * 1024 && self->pos * 2 >= self->buffer.size()) {
      self->buffer.erase(0, self->pos);
      self->pos = 0;
    }
    return n;
  }
  if (self->easy == nullptr) return Fail(Error("read on a closed docker engine stream"));
  if (self->result != CURLE_OK) return Fail(self->transferError());
  return 0;
}

void EngineRequest::Close() { impl_->release(); }

}  // namespace brasklet::docker
