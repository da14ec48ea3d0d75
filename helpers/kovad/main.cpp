// kovad: serves JSON requests from standard input until it ends.
#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "context.h"
#include "loop.h"
#include "platform.h"
#include "service.h"

namespace {

// Blocks SIGINT in this thread and every thread started after it, and
// starts the one thread that takes it: the first signal cancels `root` for
// good; later ones are taken and dropped so they cannot end the process.
void watchInterrupts(const support::ContextPtr& root) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([root, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) root->cancel();
    }
  }).detach();
}

}  // namespace

int main() {
  kovad::processStartPaths();
  kovad::ignoreBrokenPipe();
  auto root = support::Context::root();
  watchInterrupts(root);

  auto svc = kovad::newService(KOVAD_VERSION);
  support::Status status = kovad::serve(root, STDIN_FILENO, STDOUT_FILENO, *svc);
  if (!status) {
    std::string line = "kovad: " + status.error().text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  return 0;
}
