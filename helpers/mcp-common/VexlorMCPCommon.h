// Fixed locations that the bridge program and the host application both
// derive, so that neither has to tell the other where to find it.
//
// Every function computes its path afresh on each call: nothing is cached,
// nothing is created on disk, and the locations need not exist. None fails.
// Paths are absolute and never end in "/".
#pragma once

#include <cstdint>
#include <string>

namespace VexlorMCPTransportPaths {

// The directory of the installed bridge pieces: "<home>/.vexlor". The home
// directory is $HOME when that is an absolute path, else the one the user
// database records for the real user ID, else "/".
std::string root();

// The installed helper executable: root() + "/vexlor-macos-mcp".
std::string helper();

// The bridge script: root() + "/vexlor-mcp-bridge.sh".
std::string bridgeScript();

// The host application's listening socket: socketForUser(getuid()). It
// depends on the real user ID alone; "/tmp" is taken as written, neither
// resolved through symbolic links nor replaced by a temporary-directory
// setting.
std::string socket();

// "/tmp/vexlor-mcp-<userID in decimal>.sock".
std::string socketForUser(uint32_t userID);

}  // namespace VexlorMCPTransportPaths
