/*
 * Puts the HTTP service together and runs it, and answers the health, version and metrics requests
 * itself. Start registers the routes, reads the settings, wraps the router in middleware, listens,
 * and then serves on a thread of its own. The settings and optional handlers are read once on that
 * path, so they have to be in place before Start. Until then server_ is null, which the methods
 * that use it outside Start check for.
 */
#include "server/Server.h"

#include <filesystem>

#include "config/Config.h"
#include "core/Panic.h"
#include "http/HostCheck.h"
#include "http/Middleware.h"
#include "http/RequestBody.h"
#include "http/StaticFiles.h"

namespace brasklet::server {
namespace {

// Adapts the server's writer to the metrics recorder's small HTTP seam.
class metricsWriter final : public metrics::HttpResponseWriter {
 public:
  explicit metricsWriter(http::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Header().Set(name, value); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override { return w_.Write(data); }

 private:
  // Borrowed, not owned: an adapter must not outlive the response it writes to.
  http::ResponseWriter& w_;
};

// The routes whose callers use whatever name they were given for the service (forges, probes, scrapers) and
// that a browser page gains nothing from: their Host is not checked.
bool uncheckedHostPath(std::string_view path) {
  static constexpr std::string_view kPaths[] = {"/healthz",          "/readyz",           "/metrics",
                                                "/webhook/v1/forgejo", "/webhook/v1/gitlab", "/webhook/v1/github",
                                                "/webhook/v1/schedule"};
  // The match is exact, so "/metrics/" or a new webhook route keeps the Host check until its full
  // path is listed above.
  for (std::string_view unchecked : kPaths) {
    if (path == unchecked) return true;
  }
  return false;
}

}  // namespace

const Error& ErrDiscoveryRunning() {
  // One object for the whole process, built on the first call; C++ makes that initialisation safe
  // when threads race for it.
  static const Error err = Error::Sentinel("discovery is already running for this job");
  return err;
}

// Every key is present even with the feature off, with empty texts and the zero time. Note that
// ready is true while enabled is false.
records::Json DisabledImageStatus() {
  records::Json j = records::Json::object();
  j["enabled"] = false;
  j["ready"] = true;
  j["configuredRef"] = "";
  j["registry"] = "";
  j["repository"] = "";
  j["tag"] = "";
  j["updateAvailable"] = false;
  j["lastChecked"] = records::TimeText(kZeroTime);
  return j;
}

Server::Server(ServerStores store, DiscoveryStarter* discovery, NextRunFunc nextRun,
               Executor* executor, Logger logger, std::string version, std::int64_t maxRequestBody)
    : jobs_(store.Jobs),
      projects_(store.Projects),
      logs_(store.Logs),
      history_(store.History),
      discoveryStates_(store.Discovery),
      discovery_(discovery),
      nextRun_(std::move(nextRun)),
      executor_(executor),
      logger_(std::move(logger)),
      version_(std::move(version)),
      maxRequestBody_(http::EffectiveBodyLimit(maxRequestBody)),
      exitFn_([](int status) { ExitProcess(status); }) {}

// The serving thread is a jthread, which joins when destroyed, and its function takes no stop
// token. Serve therefore has to return before destruction can finish, and closing the server first
// is what ends it.
Server::~Server() {
  if (server_) server_->Close();
}

// Once set, this pair replaces both configuration values in Start, not just the parts that are
// filled in: an empty port here becomes 8081 rather than the configured one.
void Server::SetListenAddress(std::string host, std::string port) {
  listenAddress_ = std::make_pair(std::move(host), std::move(port));
}

// 0 means that Start has not created the server yet.
int Server::Port() const { return server_ ? server_->Port() : 0; }

void Server::registerRoutes(http::Router& router) {
  // The handlers made here hold a plain pointer to this Server, so they must not be called after
  // it is gone.
  auto bind = [this](void (Server::*handler)(http::Request&, http::ResponseWriter&)) -> http::Handler {
    return [this, handler](http::Request& req, http::ResponseWriter& w) { (this->*handler)(req, w); };
  };
  router.Handle("GET", "/healthz", bind(&Server::healthHandler));
  router.Handle("GET", "/readyz", bind(&Server::healthHandler));
  auto hooks = router.WithPrefix("/webhook/v1");
  // A forge without a handler gets no route at all.
  if (webhook_.forgejo) hooks.Handle("POST", "/forgejo", webhook_.forgejo);
  if (webhook_.schedule) hooks.Handle("POST", "/schedule", webhook_.schedule);
  if (webhook_.gitlab) hooks.Handle("POST", "/gitlab", webhook_.gitlab);
  if (webhook_.github) hooks.Handle("POST", "/github", webhook_.github);
  auto v1 = router.WithPrefix("/api/v1");
  // The token middleware belongs to this group alone. Health checks, webhooks, metrics and the UI
  // are registered outside it, so a route that needs the token has to be added to v1 and not to
  // router.
  v1.Use(http::apiTokenMiddleware(apiToken_));
  v1.Handle("GET", "/version", bind(&Server::getVersion));
  v1.Handle("GET", "/image-status", bind(&Server::getImageStatus));
  v1.Handle("POST", "/image/promote", [this](http::Request& req, http::ResponseWriter& w) { imageRolloutStep(req, w, "promote"); });
  v1.Handle("POST", "/image/hold", [this](http::Request& req, http::ResponseWriter& w) { imageRolloutStep(req, w, "hold"); });
  v1.Handle("POST", "/image/retry", [this](http::Request& req, http::ResponseWriter& w) { imageRolloutStep(req, w, "retry"); });
  // The pattern also lets text through that is no number; getTrialLog answers that with 400.
  v1.Handle("GET", "/image/trial-logs/{id:.+}", bind(&Server::getTrialLog));
  v1.Handle("GET", "/renovatejobs", bind(&Server::getRenovateJobs));
  v1.Handle("POST", "/renovate", bind(&Server::runRenovateForProject));
  v1.Handle("POST", "/renovate/all", bind(&Server::runRenovateForAllProjects));
  v1.Handle("POST", "/renovate/cancel", bind(&Server::cancelRenovateForProject));
  v1.Handle("GET", "/logs", bind(&Server::getRenovateJobLogs));
  v1.Handle("GET", "/logs/live", bind(&Server::getLiveRenovateJobLogs));
  v1.Handle("GET", "/history", bind(&Server::getProjectHistory));
  v1.Handle("GET", "/history/summary", bind(&Server::getHistorySummary));
  v1.Handle("POST", "/discovery/start", bind(&Server::runDiscovery));
  v1.Handle("POST", "/executionOptions", bind(&Server::updateExecutionOptions));
  v1.Handle("GET", "/breaker/state", bind(&Server::getBreakerState));
  v1.Handle("POST", "/breaker/reset", bind(&Server::resetBreaker));
  v1.Handle("POST", "/breaker/bypass/{project:.+}", bind(&Server::bypassBreaker));
  router.Handle("GET", "/metrics", bind(&Server::metricsHandler));
}

void Server::registerUIRoutes(http::Router& router) {
  std::error_code ec;
  bool exists = std::filesystem::exists(staticDir_, ec);
  // Only a clear "not there" turns the UI off. When the check itself fails, ec is set and the
  // routes are registered all the same.
  if (!exists && !ec) {
    logger_.Info("no ./static directory found, UI routes disabled");
    return;
  }
  std::string root = staticDir_;
  auto files = http::FileServer(root + "/");
  // The root and the file handler are captured by value because the route lives on after this
  // function returns.
  router.HandlePrefix("/", [root, files](http::Request& req, http::ResponseWriter& w) {
    // No other page may frame the UI: the API token sits in the browser's storage, and a framed page could be
    // clicked for the user. Both forms, for browsers that know only the older header.
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    // The logs page lies under pages/, so both of its paths are mapped by hand; paths not named
    // here go to the file server.
    if (req.Path == "/" || req.Path == "/index.html") {
      http::ServeHTML(w, root + "/index.html");
    } else if (req.Path == "/logs" || req.Path == "/logs.html") {
      http::ServeHTML(w, root + "/pages/logs.html");
    } else {
      files(req, w);
    }
  });
}

// Listening happens on the caller's thread and serving on another, so a failure to listen is dealt
// with before this returns.
void Server::Start() {
  registerRoutes(router_);
  registerUIRoutes(router_);

  http::ServerOptions options;
  std::string port;
  if (listenAddress_) {
    options.host = listenAddress_->first;
    port = listenAddress_->second;
  } else {
    options.host = config::GetValue("BRASKLET_LISTEN_ADDRESS");
    port = config::GetValue("BRASKLET_SERVER_PORT");
  }
  // The fallback covers both sources, the address set by the caller and the configuration.
  if (port.empty()) port = "8081";
  options.port = port;
  options.readTimeout = std::chrono::seconds(30);
  options.writeTimeout = std::chrono::seconds(60);
  options.idleTimeout = std::chrono::seconds(120);
  // 1 << 20 is 1,048,576 bytes, or 1 MiB of headers.
  options.maxHeaderBytes = 1 << 20;
  options.maxBodyBytes = maxRequestBody_;
  options.maxConnections = limits_.maxConnections;
  options.maxQueued = limits_.maxQueued;
  options.stallTimeout = limits_.stallTimeout;
  // Health checks and scrapes answer on the event loop, also while every worker is taken.
  options.inlinePaths = {"/healthz", "/readyz", "/metrics"};
  options.logger = logger_;

  http::AllowedHosts allowed(allowedHosts_, http::MachineHostNames());
  // The innermost call is the last step: a request passes the access log, the Host check, the CSRF
  // check and then the router. With the log outermost, requests turned away by the inner checks
  // pass through it too.
  chain_ = http::accessLogMiddleware(
      logger_, http::hostCheckMiddleware(logger_, std::move(allowed), uncheckedHostPath,
                                         http::csrfMiddleware(logger_, router_.AsHandler())));
  server_ = std::make_unique<http::HttpServer>(chain_, options);

  logger_.Info("starting HTTP server", {{"port", port}});
  if (auto listened = server_->Listen(); !listened) {
    logger_.Error("HTTP server exited unexpectedly", {{"error", listened.error()}});
    exitFn_(1);
    // exitFn_ is a replaceable function and may come back; without this return the thread below
    // would serve on a server that never listened.
    return;
  }
  serving_ = std::jthread([this] {
    auto served = server_->Serve();
    // ErrServerClosed is the normal end of serving after a close, so only other errors end the
    // process with status 1.
    if (!served && !served.error().Is(http::ErrServerClosed())) {
      logger_.Error("HTTP server exited unexpectedly", {{"error", served.error()}});
      exitFn_(1);
    }
  });
}

Status Server::Shutdown(const Context& ctx) {
  // Shutting down before Start succeeds, as there is nothing to stop.
  if (!server_) return {};
  return server_->Shutdown(ctx);
}

// Serves both /healthz and /readyz with a fixed answer and asks no store, so it tells only that
// the server responds.
void Server::healthHandler(http::Request&, http::ResponseWriter& w) {
  http::WriteJSON(w, 200, records::Json{{"status", "ok"}});
}

void Server::getVersion(http::Request&, http::ResponseWriter& w) {
  http::WriteJSON(w, 200, records::Json{{"version", version_}});
}

// Brings the gauges up to date and only then lets the recorder write its answer, so a scrape shows
// the values of that moment. Since /metrics is one of Start's inline paths, this runs on the event
// loop, and work added here has to be short.
void Server::metricsHandler(http::Request& req, http::ResponseWriter& w) {
  if (metrics_ == nullptr) {
    http::WriteJSON(w, 501, records::Json{{"error", "metrics not configured"}});
    return;
  }
  // The resilience part is optional; without it these three gauges are not set here.
  if (resilience_ != nullptr) {
    const resilience::Gauges gauges = resilience_->Gauges();
    metrics_->SetQueueDepth(gauges.PendingReplayCount);
    metrics_->SetBreakerState(gauges.State.str());
    metrics_->SetForgePauses(gauges.ForgePauses);
  }
  if (server_) metrics_->SetHTTPConnections(server_->OpenConnections(), server_->RefusedConnections());
  // The queue is counted at the scrape, so the age of its oldest request is that of now.
  if (auto queue = projects_.CountQueuedProjects(req.Ctx); queue) {
    metrics_->SetDispatchQueue(*queue, clock_->Now());
  } else {
    // A failed count does not fail the scrape: the queue's metrics are left unset this time and
    // the others still go out.
    logger_.Warn("failed to count the dispatch queue", {{"error", queue.error()}});
  }
  // The adapter lives on this stack frame, so the recorder's handler must be done with it when the
  // call returns.
  metricsWriter adapter(w);
  metrics_->Handler()(metrics::HttpRequest{req.Method, req.Path}, adapter);
}

}  // namespace brasklet::server
