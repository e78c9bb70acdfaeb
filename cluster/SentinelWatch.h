// CSentinelWatch: which server is the registry's primary, as the sentinels
// (Debian's redis-sentinel) say.
//
// Every `sentinelInterval` it asks every sentinel, one after the other, for
// the primary's address (SENTINEL get-master-addr-by-name) and the
// configuration epoch that address belongs to (SENTINEL MASTER, in the same
// round trip). A failover raises the epoch: the sentinel that made it names
// the new primary at once, the others only when they hear of it (seconds
// later), and the old primary goes on answering as a primary until the
// sentinels turn it into a replica. So the answer kept is the one with the
// highest epoch seen; an answer with a lower one comes from a sentinel that
// has not heard of the failover yet and is left aside. Only when every
// sentinel that answers has named an older epoch for kStaleRounds rounds in
// a row (the sentinels were set up again from scratch) is their answer taken.
//
// A sentinel that asks for a password is given the data nodes' one.
// Sentinels are asked on this object's own thread ("velmo-sentinel"), so one
// that hangs delays only the next answers, never the registry's commands;
// those that failed last are asked last, and an answer with a higher epoch
// is taken as soon as it comes, not at the end of the round.
//
// Thread safety: Start and Stop on the owner's thread; Current, AskNow and
// WaitRound from any thread. `changed` runs on the watch's thread whenever
// the primary kept changes, and must not wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ClusterConfig.h"
#include "cluster/RedisLink.h"

namespace velmo {

class CSentinelWatch {
 public:
  static constexpr int kStaleRounds = 10;

  struct Primary {
    RedisAddress address;
    std::uint64_t epoch = 0;
    std::string Text() const;  // "HOST:PORT", as CRedisLink::Address writes it
  };

  // `commands` and `roundTrips` count what is sent to the sentinels.
  CSentinelWatch(const ClusterConfig& config, std::function<void()> changed, std::atomic<std::uint64_t>& commands,
                 std::atomic<std::uint64_t>& roundTrips);
  ~CSentinelWatch();  // Stop()
  CSentinelWatch(const CSentinelWatch&) = delete;
  CSentinelWatch& operator=(const CSentinelWatch&) = delete;

  void Start();
  void Stop();

  // The primary kept: true with it, false with `why` (why no sentinel named
  // one) before any did.
  bool Current(Primary* primary, std::string* why) const;
  // Asks the sentinels again now, without waiting for the interval.
  void AskNow();
  // Waits until a round that starts after this call has ended, at most
  // `timeout` (with AskNow, the next round starts as soon as the one
  // running ends); false on time-out or when stopping.
  bool WaitRound(std::chrono::milliseconds timeout);

 private:
  struct Answer {
    bool ok = false;
    Primary primary;
    std::string why;  // when not ok: for the log
  };
  void Run();
  Answer Ask(std::size_t at);  // sentinel `at`, on the watch's thread
  void Round();
  // An answer of the round (`roundBest`: the best of a whole round), kept
  // by the rules above.
  void Offer(const Primary& primary, bool roundBest);

  const ClusterConfig config_;
  const std::function<void()> changed_;
  std::atomic<std::uint64_t>& commands_;
  std::atomic<std::uint64_t>& roundTrips_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // the watch's thread: AskNow, Stop
  std::condition_variable rounds_;  // WaitRound
  bool stop_ = false;        // guarded by mutex_
  bool askNow_ = false;      // guarded by mutex_
  std::uint64_t started_ = 0;  // guarded by mutex_: rounds started
  std::uint64_t round_ = 0;    // guarded by mutex_: rounds ended
  bool known_ = false;       // guarded by mutex_
  Primary kept_;             // guarded by mutex_
  std::string why_ = "no sentinel asked yet";  // guarded by mutex_
  // The watch's thread.
  std::vector<std::unique_ptr<CRedisLink>> links_;  // one per sentinel, kept open
  std::vector<bool> failed_;                        // the sentinel failed in the last round
  int staleRounds_ = 0;
};

}  // namespace velmo
