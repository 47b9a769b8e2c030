/*
 * Makes throwaway certificates by running openssl through the shell. Create fills in the file
 * paths first, then runs the commands in order, since the server certificate needs the CA files
 * and the signing request made before it; the paths come back even when a command fails.
 */
#include "imageupdate/TestPki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace brasklet::testing {

int RunCommand(const std::string& command, const std::string& log) {
  std::string full = command + " >" + (log.empty() ? std::string("/dev/null") : log) + " 2>&1";
  int rc = std::system(full.c_str());
  // -1 stands for a shell that did not exit normally, for example one ended by a signal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TestPki TestPki::Create(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.Dir = dir;
  auto path = [&](const char* name) { return (dir / name).string(); };
  pki.CACert = path("ca.crt");
  pki.ServerCert = path("server.crt");
  pki.ServerKey = path("server.key");
  pki.TokenCert = path("token.crt");
  pki.TokenKey = path("token.key");
  {
    // The block closes the file, and so flushes it, before openssl reads it.
    std::ofstream ext(path("server.ext"));
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string log = path("openssl.log");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::vector<std::string> commands = {
      "openssl req -x509 " + ec + " -keyout " + path("ca.key") + " -out " + pki.CACert +
          " -days 2 -subj '/CN=brasklet test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req " + ec + " -keyout " + pki.ServerKey + " -out " + path("server.csr") + " -subj /CN=127.0.0.1",
      "openssl x509 -req -in " + path("server.csr") + " -CA " + pki.CACert + " -CAkey " + path("ca.key") +
          " -CAcreateserial -days 2 -out " + pki.ServerCert + " -extfile " + path("server.ext"),
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + pki.TokenKey + " -out " + pki.TokenCert +
          " -days 2 -subj '/CN=brasklet test token issuer'",
  };
  for (const auto& command : commands) {
    // The log is overwritten by each command, so stopping at the first failure leaves that
    // command's output in it.
    if (RunCommand(command, log) != 0) {
      ADD_FAILURE() << "openssl failed: " << command << " (see " << log << ")";
      break;
    }
  }
  return pki;
}

}  // namespace brasklet::testing
