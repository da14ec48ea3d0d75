// The API key of a session: the credentials record and its loading from
// the environment.
//
// Nothing here keeps state or takes a lock; every function may run on any
// thread. No error text ever holds key material; the one error that names
// something the caller gave is the file system's, which names the key path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace kovad {

// An API key as loaded from the environment. A plain value: copies share the
// parsed key, which is never modified after loading. Never holds key text.
struct credentials {
  std::string KeyID;     // trimmed, never empty
  std::string IssuerID;  // trimmed, never empty
  std::shared_ptr<evp_pkey_st> Key;
  bool InMemory = false;  // the key came from a variable, not a file
};

// Looks up an environment variable; empty when unset.
using envLookup = std::function<std::string(std::string_view name)>;

// The lookup of the process environment.
std::string processEnv(std::string_view name);

// Reads ASC_KEY_ID, ASC_ISSUER_ID and the key from the first of
// ASC_PRIVATE_KEY, ASC_PRIVATE_KEY_B64 and ASC_PRIVATE_KEY_PATH whose value is
// not blank, reading the key file (if that is the source) afresh each call.
// Fails without reading any key source when an identifier is missing, and
// never falls back to a later source once one is chosen.
support::Result<credentials> loadCredentials(const envLookup& env);

// Parses the first PEM block in `data` (label and headers ignored) as a
// PKCS #8 ECDSA key or else as a SEC 1 EC key. Never asks for a password:
// an encrypted key fails like any other unreadable payload.
support::Result<std::shared_ptr<evp_pkey_st>> parsePrivateKey(std::string_view data);

}  // namespace kovad
