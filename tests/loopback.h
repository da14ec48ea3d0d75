// Listening sockets for test servers.
#pragma once

namespace fixtures {

// A TCP socket listening on 127.0.0.1 at a port the system picks, with
// close-on-exec set. Returns the descriptor and sets `port`; throws
// std::runtime_error when it cannot listen.
int listenOnLoopback(int& port);

}  // namespace fixtures
