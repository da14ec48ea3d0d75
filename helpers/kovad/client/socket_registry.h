// The sockets of one transport's connections and what is known of each:
// whether a transfer is using it, when it last heard from its server, how
// long a round trip to that server takes, and whether it was given up.
//
// A connection that lies idle may die without a word: a laptop that slept,
// a network that changed, a NAT mapping that expired all leave a socket
// that accepts bytes and never answers. libcurl cannot tell such a socket
// from a live one, and a request sent on it waits for its whole deadline.
// So a pooled connection that has heard nothing from its server for
// longer than kIdleBeforeProof carries no request until it has proven
// itself alive again; one that cannot is given up (shut down, which
// libcurl then sees as closed and replaces) before anything is sent on it.
// Over HTTP/2 the proof is a PING answered (http_transport.cpp); HTTP/1.1
// has none, and an idle connection there is always given up.
//
// Every easy handle of the transport must be attached before its transfer
// starts; libcurl keeps the close callback with each connection, so the
// registry must outlive the connections (the transport's share). Safe to
// use from several threads.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "thread_annotations.h"

namespace kovad {

// Calls of one task follow each other within milliseconds (a listing's
// pages, an edit and the read that checks it): they never wait for a
// proof. A gap longer than this is a person's pause or a machine's sleep,
// after which one round trip for the proof is small beside the deadline a
// dead connection costs. libcurl itself looks for closed connections at
// most once a second, which sets the same scale.
inline constexpr std::chrono::milliseconds kIdleBeforeProof{1000};

// How long a PING's answer is awaited, from the connection's own round
// trip: four times its smoothed round trip, within these bounds. The floor
// keeps a live connection on a busy machine; the ceiling bounds what a dead
// connection costs a call.
inline constexpr std::chrono::milliseconds kShortestProofWait{500};
inline constexpr std::chrono::milliseconds kLongestProofWait{3000};
std::chrono::steady_clock::duration proofWait(std::chrono::steady_clock::duration roundTrip);

// One socket as the registry knows it: its number, and the serial the
// registry gave it when libcurl opened it (numbers are reused, serials not).
struct socketId {
  int fd = -1;
  uint64_t serial = 0;
  bool known() const { return fd >= 0; }
};

// An idle HTTP/2 connection whose proof of life is awaited.
struct pendingProof {
  socketId id;
  std::chrono::steady_clock::duration wait{};  // how long its answer may take
};

class socketRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  socketRegistry() = default;
  socketRegistry(const socketRegistry&) = delete;
  socketRegistry& operator=(const socketRegistry&) = delete;

  // Sets the socket callbacks of `easy`; libcurl then reports each socket
  // it opens and leaves closing them to the registry.
  void attach(CURL* easy);

  // The socket whose local end is `localIP`:`localPort` and whose peer is
  // `remoteIP`:`remotePort` (addresses as inet_ntop prints them), or an
  // unknown id.
  socketId find(const char* localIP, int localPort, const char* remoteIP, int remotePort) const
      EXCLUDES(mu_);

  // Whether a request may go out on `id` now; if so it is marked in use
  // until release(). A pooled connection (`reused`) may not when it was
  // given up, when its proof is still awaited, when its socket holds an
  // error, or when it has heard nothing for kIdleBeforeProof since its
  // last answer or proof. A socket the registry does not know may not.
  bool take(socketId id, bool reused, bool http2, Clock::time_point now) EXCLUDES(mu_);

  // The transfer on `id` is over. `answered`: its server's answer came in
  // at `now`, `roundTrip` after the request went out (zero if unknown).
  void release(socketId id, bool answered, Clock::time_point now, Clock::duration roundTrip)
      EXCLUDES(mu_);

  // Count the transfers running on the transport's connections.
  void transferStarted() EXCLUDES(activityMu_);
  void transferEnded() EXCLUDES(activityMu_);
  // Calls `ping` and returns true while no transfer runs (none starts
  // until it returns); returns false without calling it otherwise.
  // curl_easy_upkeep, which sends HTTP/2 PINGs, walks every connection of
  // the pool, in use or not: it may run only so.
  bool whileNoTransfer(const std::function<void()>& ping) EXCLUDES(activityMu_);

  // Whether any connection not in use has been idle past kIdleBeforeProof
  // at `now`: only then is there anything for beginProofs to do.
  bool anyIdlePastProof(Clock::time_point now) const EXCLUDES(mu_);

  // Takes every connection not in use that has been idle past
  // kIdleBeforeProof: with `mayPing`, its HTTP/2 ones whose sockets hold no
  // unread bytes await a proof (returned; the caller sends the PINGs and
  // reports with endProof), and the rest are given up.
  std::vector<pendingProof> beginProofs(Clock::time_point now, bool mayPing) EXCLUDES(mu_);

  // The proof of `id` ended: `alive` (its server answered at `now`, after
  // `roundTrip`) or not, when it is given up. `abandoned`: the wait was cut
  // short by the caller, and nothing is known either way.
  void endProof(socketId id, bool alive, bool abandoned, Clock::time_point now,
                Clock::duration roundTrip) EXCLUDES(mu_);

 private:
  enum class use { idle, busy, proving, givenUp };
  struct record {
    int fd = -1;
    uint64_t serial = 0;
    use state = use::idle;
    bool answered = false;  // heard from its server at least once
    bool http2 = false;
    Clock::time_point heardFrom{};
    Clock::duration smoothedRoundTrip{};
  };

  static int onOpened(void* registry, curl_socket_t fd, curlsocktype purpose);
  static int onClosed(void* registry, curl_socket_t fd);

  record* lookup(socketId id) REQUIRES(mu_);
  static void heard(record& r, Clock::time_point now, Clock::duration roundTrip);
  static bool idlePastProof(const record& r, Clock::time_point now);
  static void giveUp(record& r);

  mutable support::Mutex mu_;
  std::vector<record> sockets_ GUARDED_BY(mu_);
  uint64_t nextSerial_ GUARDED_BY(mu_) = 1;

  // Taken before mu_ when both are held: a PING may close a socket.
  support::Mutex activityMu_ ACQUIRED_BEFORE(mu_);
  int transfers_ GUARDED_BY(activityMu_) = 0;
};

}  // namespace kovad
