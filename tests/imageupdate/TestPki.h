// Certificates made at test time with the openssl command: a CA, a server certificate it signs for
// 127.0.0.1 and localhost, and a self-signed key pair for signing registry tokens.
#pragma once

#include <filesystem>
#include <string>

namespace brasklet::testing {

struct TestPki {
  std::filesystem::path Dir;
  std::string CACert;      // PEM file of the CA
  std::string ServerCert;  // PEM file, signed by the CA, for 127.0.0.1 and localhost
  std::string ServerKey;
  std::string TokenCert;  // self-signed certificate of the token signing key
  std::string TokenKey;   // RSA key, PEM

  // Creates everything in `dir` (created if missing). Fails the current test on error.
  static TestPki Create(const std::filesystem::path& dir);
};

// Runs a shell command; returns its exit status. Output goes to `log` when given, else is dropped.
int RunCommand(const std::string& command, const std::string& log = "");

}  // namespace brasklet::testing
