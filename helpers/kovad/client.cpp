#include "client.h"

namespace kovad {

std::shared_ptr<requester> newClient(credentials) { return nullptr; }

}  // namespace kovad
