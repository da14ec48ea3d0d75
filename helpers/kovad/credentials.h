// Loading the API key of a session from the environment, and the base64
// forms that the key and the token travel in.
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
#include "requester.h"

namespace kovad {

// Looks up an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The lookup of the process environment.
std::string processEnv(std::string_view name);

// Reads ASC_KEY_ID, ASC_ISSUER_ID and the key from the first of
// ASC_PRIVATE_KEY, ASC_PRIVATE_KEY_B64 and ASC_PRIVATE_KEY_PATH whose value is
// not blank, reading the key file (if that is the source) afresh each call.
// Fails without reading any key source when an identifier is missing, and
// never falls back to a later source once one is chosen.
support::Result<credentials> loadCredentials(const EnvLookup& env);

// Parses the first PEM block in `data` (label and headers ignored) as a
// PKCS #8 ECDSA key or else as a SEC 1 EC key. Never asks for a password:
// an encrypted key fails like any other unreadable payload.
support::Result<std::shared_ptr<evp_pkey_st>> parsePrivateKey(std::string_view data);

// Standard alphabet with "=" padding required. CR and LF are skipped
// wherever they stand; any other byte outside the alphabet, and wrong or
// missing padding, fails with "illegal base64 data at input byte N" (N counts
// from 0 in `text`, skipped line breaks included). Bits left over in the last
// character are ignored.
support::Result<std::string> decodeBase64(std::string_view text);

// Standard alphabet with "=" padding.
std::string encodeBase64(std::string_view bytes);

// URL-safe alphabet ("-" and "_") without padding.
std::string encodeBase64URL(std::string_view bytes);

}  // namespace kovad
