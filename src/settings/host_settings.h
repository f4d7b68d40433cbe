// What start-up hands the main window, read once from the ini file and passed down as one value.
#pragma once

#include <cstdint>
#include <string>

namespace tendrion {

struct HostSettings {
  std::string serverURL;
  std::int32_t serverPort = 0;
  std::string transportKey;      // empty: the built-in key. A secret: never logged or shown
  bool serverTls = false;        // the link runs through TLS
  std::string serverCertSha256;  // pinned certificate hashes, comma-separated; empty: system roots
  std::string downloadUrl;       // the support module's full address
  std::string moduleSha256;      // empty: no digest pin
  std::string moduleSigner;  // signer thumbprints, comma-separated; with neither, nothing starts
  std::string softwareSupportLine;
  std::string centralLine;
};

}  // namespace tendrion
