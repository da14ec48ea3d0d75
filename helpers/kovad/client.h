// The App Store Connect API client of one session.
#pragma once

#include <memory>

#include "requester.h"

namespace kovad {

// A new client for one session, sharing nothing with earlier ones.
std::shared_ptr<requester> newClient(credentials creds);

}  // namespace kovad
