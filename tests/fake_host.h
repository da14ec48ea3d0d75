// A stand-in for the host application's side of the bridge socket: a real
// Unix-domain stream listener on a background thread that reads the line of
// each connection, records it, and answers the way a test asks.
//
// Also here: a listener served by a child process of another user, and a
// socket file nobody listens on. Put socket files in a fixtures::TempDir.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posix.h"

namespace fixtures {

// What the host does on one connection once it has read the bridge's line.
struct HostAnswer {
  enum class Then {
    close,        // closes right after the last byte
    awaitHangUp,  // reads on until the bridge closes, recording what comes
    reset,        // leaves the line unread and closes, so the bridge's read fails
    ignore,       // reads nothing, not even the line, until the bridge hangs up
  };

  std::string bytes;                        // written after the line was read
  std::chrono::milliseconds byteGap{0};     // when > 0, a pause before every byte
  std::chrono::milliseconds firstDelay{0};  // a pause before the first byte
  std::chrono::milliseconds readDelay{0};   // a pause before reading the line
  Then then = Then::close;

  // `line` and a line feed, then close.
  static HostAnswer reply(const std::string& line);
  // Exactly `bytes`, then close.
  static HostAnswer raw(const std::string& bytes);
  // `bytes`, then reads until the bridge hangs up.
  static HostAnswer rawThenAwaitHangUp(const std::string& bytes);
  // Nothing: closes right after reading the line.
  static HostAnswer closeAtOnce();
  // Nothing: reads until the bridge hangs up.
  static HostAnswer silence();
  // `bytes` one at a time, `gap` before each, then close.
  static HostAnswer trickle(const std::string& bytes, std::chrono::milliseconds gap);
  // Sees the line without taking it and closes with it unread (SO_LINGER 0),
  // which resets the connection under the bridge's read.
  static HostAnswer reset();
  // Accepts and takes nothing: the bridge's write stalls once the socket's
  // buffer is full.
  static HostAnswer neverReads();
};

class FakeHost {
 public:
  // What the host saw on one connection.
  struct Connection {
    std::string received;  // the line with its line feed, and with awaitHangUp what followed
    bool hungUp = false;   // the bridge closed its end (seen only with awaitHangUp and ignore)
    std::chrono::steady_clock::time_point accepted{};  // when the host took the connection
  };

  // Listens on `path` (replacing whatever file is there) after `startAfter`.
  // Connection i gets answers[i], the last answer once the list runs out.
  FakeHost(std::string path, std::vector<HostAnswer> answers,
           std::chrono::milliseconds startAfter = std::chrono::milliseconds(0));
  // Stops listening, ends the connection in progress and removes the socket.
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Blocks until the host has finished with `count` connections or `timeout`
  // passed; returns the finished connections so far.
  std::vector<Connection> waitForConnections(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The connections finished so far.
  std::vector<Connection> connections();

 private:
  void run();
  void serve(int connection, const HostAnswer& answer);
  // Sleeps for `duration` unless the host is told to stop first; false then.
  bool pause(std::chrono::milliseconds duration);

  std::string path_;
  std::vector<HostAnswer> answers_;
  std::chrono::milliseconds startAfter_;
  support::UniqueFd listenFd_;
  support::Pipe stopPipe_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Connection> finished_;
  std::thread thread_;
};

// A listener at `path` served by a child process running as another user;
// it accepts every connection and counts what it reads, answering nothing.
// Needs root to switch users; `path`'s directory must let that user in.
class ForeignUserHost {
 public:
  struct Seen {
    size_t connections = 0;
    size_t bytes = 0;
  };

  ForeignUserHost(const std::string& path, uid_t uid, gid_t gid);
  ~ForeignUserHost();
  ForeignUserHost(const ForeignUserHost&) = delete;
  ForeignUserHost& operator=(const ForeignUserHost&) = delete;

  // Whether the child switched users and is listening.
  bool listening() const { return listening_; }
  // Ends the child and reports what it saw.
  Seen stop();

 private:
  pid_t child_ = -1;
  support::UniqueFd controlWrite_;
  support::UniqueFd resultRead_;
  bool listening_ = false;
  bool stopped_ = false;
};

// Leaves a socket file at `path` that nobody listens on: connecting to it is
// refused.
void makeStaleSocket(const std::string& path);

// A listener at `path` that never accepts, its backlog already filled with
// connections of its own: a further connect finds no room and, if it blocks,
// waits for an accept that never comes (Linux) or is refused (macOS).
class UnacceptingHost {
 public:
  explicit UnacceptingHost(std::string path);
  // Closes the listener and its queued connections and removes the socket.
  ~UnacceptingHost();
  UnacceptingHost(const UnacceptingHost&) = delete;
  UnacceptingHost& operator=(const UnacceptingHost&) = delete;

  // Whether a connection of its own found the backlog full.
  bool backlogFull() const { return backlogFull_; }
  // Stops listening early; a connect still waiting for room then fails.
  void close();

 private:
  std::string path_;
  support::UniqueFd listenFd_;
  std::vector<support::UniqueFd> queued_;
  bool backlogFull_ = false;
};

}  // namespace fixtures
