/*
 * Builds the launch options for a kovad process, trades one line at a time with it, and cuts a
 * token into the strings to look for in its memory.
 */
#include "kovad_api.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fixtures {

ProcessOptions kovadAPIOptions(const std::string& proxyURL, const std::string& caFile,
                               const KeyPtr& key) {
  ProcessOptions options;
  options.path = std::string(VEXLOR_BIN_DIR) + "/kovad";
  for (const char* name :
       {"https_proxy", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
        "SSL_CERT_DIR", "ASC_PRIVATE_KEY_B64", "ASC_PRIVATE_KEY_PATH"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HTTPS_PROXY"] = proxyURL;
  options.env["SSL_CERT_FILE"] = caFile;
  options.env["ASC_KEY_ID"] = "KEY123";
  options.env["ASC_ISSUER_ID"] = "issuer-1";
  options.env["ASC_PRIVATE_KEY"] = privateKeyPKCS8PEM(key);
  return options;
}

std::string callKovad(Process& kovad, const std::string& line) {
  // EXPECT, since ASSERT cannot return a value: a failed write still waits for output.
  EXPECT_TRUE(kovad.writeStdin(line + "\n"));
  auto out = kovad.readStdoutLine(std::chrono::seconds(15));
  EXPECT_TRUE(out) << "no response; stderr: " << kovad.stderrSoFar();
  return out.value_or("");
}

std::vector<std::string> tokenTraces(const std::string& token) {
  DecodedJWT parts;
  if (!decodeJWT(token, parts)) return {};
  const std::string signature = token.substr(token.rfind('.') + 1);
  // Both cuts skip 32 units, so a 64-byte signature (86 base64url characters) leaves 54 characters
  // and 32 bytes; substr throws if either form is shorter than 32.
  return {token, signature.substr(32), parts.signature.substr(32)};
}

}  // namespace fixtures
