// The few things kovad asks of the operating system that differ between
// macOS and Linux.
#pragma once

#include <string>

#include "error.h"

namespace kovad {

// The path of the running executable and the working directory, as they
// were when the process started: captured on the first call, which main()
// makes before anything can change the working directory.
struct startPaths {
  support::Result<std::string> executable;
  support::Result<std::string> workingDirectory;
};
const startPaths& processStartPaths();

// Makes a write to a closed pipe or socket fail with EPIPE instead of
// ending the process. Children get the default action back when started.
void ignoreBrokenPipe();

}  // namespace kovad
