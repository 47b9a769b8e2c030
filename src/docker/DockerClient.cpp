/*
 * Turns environment settings or a ready ClientConfig into an EngineClient behind the DockerClient
 * interface. ClientConfigFromEnv overlays the environment on the defaults, NewClient translates
 * the host string into an endpoint, and NewClientFromEnv chains the two and passes a failure on.
 * The two sentinel errors are shared process-wide, and EngineClient wraps them into its errors for
 * statuses 404 and 409.
 */
#include "docker/DockerClient.h"

#include <cstdlib>
#include <filesystem>

#include "docker/EngineClient.h"

namespace brasklet::docker {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

const Error& ErrNotFound() {
  static const Error err = Error::Sentinel("docker: not found");
  return err;
}

const Error& ErrConflict() {
  static const Error err = Error::Sentinel("docker: conflict");
  return err;
}

Result<ClientConfig> ClientConfigFromEnv() {
  ClientConfig config;
  if (auto host = Env("DOCKER_HOST"); !host.empty()) config.Host = host;
  config.APIVersion = Env("DOCKER_API_VERSION");
  config.CertPath = Env("DOCKER_CERT_PATH");
  // Any non-empty value counts, so DOCKER_TLS_VERIFY=0 turns TLS on just as 1 does.
  bool verify = !Env("DOCKER_TLS_VERIFY").empty();
  if (verify || !config.CertPath.empty()) {
    config.TLS = true;
    if (config.CertPath.empty()) {
      std::string home = Env("HOME");
      config.CertPath = (std::filesystem::path(home) / ".docker").string();
    }
  }
  return config;
}

Result<std::shared_ptr<DockerClient>> NewClient(ClientConfig config) {
  EngineEndpoint endpoint;
  endpoint.Host = config.Host;
  std::string_view host = config.Host;
  if (host.starts_with("unix://")) {
    endpoint.UnixSocket = std::string(host.substr(7));
    if (endpoint.UnixSocket.empty()) return Fail(Errorf("invalid DOCKER_HOST {}: no socket path", Quote(config.Host)));
    // HTTP needs a host in the URL even though the socket path decides where the connection goes.
    // The TLS settings are not used on this branch.
    endpoint.BaseURL = "http://localhost";
  } else if (host.starts_with("tcp://")) {
    std::string_view address = host.substr(6);
    while (address.ends_with('/')) address.remove_suffix(1);
    if (address.empty()) return Fail(Errorf("invalid DOCKER_HOST {}: no address", Quote(config.Host)));
    if (config.TLS) {
      std::filesystem::path dir(config.CertPath);
      endpoint.BaseURL = "https://" + std::string(address);
      endpoint.CAFile = (dir / "ca.pem").string();
      endpoint.CertFile = (dir / "cert.pem").string();
      endpoint.KeyFile = (dir / "key.pem").string();
    } else {
      endpoint.BaseURL = "http://" + std::string(address);
    }
  } else {
    return Fail(Errorf("invalid DOCKER_HOST {}: only unix:// and tcp:// are supported", Quote(config.Host)));
  }
  if (!config.APIVersion.empty()) {
    std::string_view v = config.APIVersion;
    // EngineClient writes its own "v" into request paths, so "v1.41" and "1.41" must both arrive
    // as "1.41".
    if (v.starts_with('v')) v.remove_prefix(1);
    config.APIVersion = std::string(v);
  }
  return std::shared_ptr<DockerClient>(std::make_shared<EngineClient>(std::move(endpoint), config.APIVersion));
}

Result<std::shared_ptr<DockerClient>> NewClientFromEnv() {
  auto config = ClientConfigFromEnv();
  if (!config) return Fail(config.error());
  return NewClient(std::move(*config));
}

}  // namespace brasklet::docker
