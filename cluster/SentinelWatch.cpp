/*
 * A background thread asks every configured sentinel, each round, for the primary's address and
 * config epoch, and keeps one chosen primary under mutex_ for Current. A round asks the sentinels
 * that answered last time first, offers each answer as it arrives, then offers the highest epoch
 * of the round as its best. Offer follows a higher epoch at once and keeps the first address named
 * for an epoch. It takes a lower epoch only after kStaleRounds consecutive rounds whose best is
 * lower. The started_ and round_ counters let WaitRound block until a round begun after the call
 * has finished, and AskNow cuts the pause between rounds short.
 */
#include "cluster/SentinelWatch.h"

#include <charconv>
#include <optional>

#include "platform/LogText.h"
#include "platform/ThreadCheck.h"

namespace velmo {

namespace {

std::string AddressText(const std::string& host, std::uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string_view Text(const redisReply* r) { return std::string_view(r->str, r->len); }

// Sentinels may answer with status or bulk strings; both carry text.
bool IsString(const redisReply* r) { return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS; }

// The address in a reply to SENTINEL get-master-addr-by-name: [HOST, PORT].
bool ParseAddress(const redisReply& r, RedisAddress* address) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || !IsString(r.element[0]) || !IsString(r.element[1])) {
    return false;
  }
  const std::string_view host = Text(r.element[0]);
  const std::string_view portText = Text(r.element[1]);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must be all digits, fit 16 bits and be nonzero: "6379x" and "70000" are rejected.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0) return false;
  // The host must also be short, need no log escaping and contain no space, slash or '@'.
  if (host.empty() || host.size() > 255 || NeedsLogEscape(host) || host.find_first_of(" /@") != host.npos) return false;
  *address = RedisAddress{std::string(host), port};
  return true;
}

// The "config-epoch" field of a reply to SENTINEL MASTER (field, value, ...).
bool ParseEpoch(const redisReply& r, std::uint64_t* epoch) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements % 2 != 0) return false;
  // The first "config-epoch" field with a string value decides: a value that is not fully numeric
  // fails.
  for (std::size_t k = 0; k + 1 < r.elements; k += 2) {
    if (!IsString(r.element[k]) || Text(r.element[k]) != "config-epoch" || !IsString(r.element[k + 1])) continue;
    const std::string_view v = Text(r.element[k + 1]);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *epoch);
    return ec == std::errc() && end == v.data() + v.size();
  }
  return false;
}

}  // namespace

std::string CSentinelWatch::Primary::Text() const { return AddressText(address.host, address.port); }

CSentinelWatch::CSentinelWatch(const ClusterConfig& config, std::function<void()> changed,
                               std::atomic<std::uint64_t>& commands, std::atomic<std::uint64_t>& roundTrips)
    : config_(config), changed_(std::move(changed)), commands_(commands), roundTrips_(roundTrips) {
  // One link per sentinel, with failed_ parallel to links_ by index.
  for (std::size_t k = 0; k < config_.sentinels.size(); ++k) links_.push_back(std::make_unique<CRedisLink>());
  failed_.assign(links_.size(), false);
}

CSentinelWatch::~CSentinelWatch() { Stop(); }

void CSentinelWatch::Start() {
  // A second Start while the thread runs does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::NameCurrentThread("velmo-sentinel");
    Run();
  });
}

void CSentinelWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waking rounds_ makes a pending WaitRound return false.
  rounds_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CSentinelWatch::Current(Primary* primary, std::string* why) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!known_) {
    *why = why_;
    return false;
  }
  *primary = kept_;
  return true;
}

void CSentinelWatch::AskNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    askNow_ = true;
  }
  wake_.notify_all();
}

bool CSentinelWatch::WaitRound(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The round running now may have asked before this call: wait for the one after it.
  const std::uint64_t until = started_ + 1;
  // Example: while round 5 runs, started_ is 5 and round_ is 4, so the call waits for round_ 6,
  // the round after it.
  return rounds_.wait_for(lock, timeout, [&] { return stop_ || round_ >= until; }) && !stop_;
}

void CSentinelWatch::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++started_;
    }
    Round();
    std::unique_lock<std::mutex> lock(mutex_);
    ++round_;
    rounds_.notify_all();
    // The thread sleeps for the interval unless Stop or AskNow comes first. An AskNow made during
    // a round is still set here, so the next round starts at once.
    wake_.wait_for(lock, config_.timing.sentinelInterval, [&] { return stop_ || askNow_; });
    if (stop_) break;
    askNow_ = false;
  }
  for (auto& link : links_) link->Close();
}

void CSentinelWatch::Round() {
  std::vector<std::size_t> order;  // those that answered last time first
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t at = 0; at < links_.size(); ++at) {
      if (failed_[at] == (pass == 1)) order.push_back(at);
    }
  }
  std::optional<Primary> best;
  std::string why;
  for (std::size_t at : order) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stop is checked between sentinels, so it waits for at most one Ask.
      if (stop_) return;
    }
    Answer a = Ask(at);
    failed_[at] = !a.ok;
    if (!a.ok) {
      why = a.why;
      continue;
    }
    // The strictly higher epoch wins, so on a tie the first sentinel in the order stays.
    if (!best || a.primary.epoch > best->epoch) best = a.primary;
    // Each answer is offered at once, so a higher epoch is taken without waiting for the remaining
    // sentinels.
    Offer(a.primary, false);
  }
  if (best) return Offer(*best, true);
  std::lock_guard<std::mutex> lock(mutex_);
  // why_ holds the last sentinel's failure, shown by Current only while no primary is known.
  why_ = "no sentinel named the primary: " + why;
}

void CSentinelWatch::Offer(const Primary& p, bool roundBest) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_ && p.epoch < kept_.epoch) {
      // Not heard of the failover yet; or, round after round, set up again.
      if (!roundBest || ++staleRounds_ < kStaleRounds) return;
    } else if (known_ && p.epoch == kept_.epoch && p.Text() != kept_.Text()) {
      // A round whose best has the kept epoch ends a run of stale rounds as well.
      if (roundBest) staleRounds_ = 0;
      return;  // the first one named with this epoch stays
    }
    if (roundBest) staleRounds_ = 0;
    // Same address: only its epoch is adopted, and no change is announced.
    if (known_ && p.Text() == kept_.Text()) {
      kept_.epoch = p.epoch;
      return;
    }
    known_ = true;
    kept_ = p;
  }
  // The callback runs outside the lock, so it may call Current.
  if (changed_) changed_();
}

CSentinelWatch::Answer CSentinelWatch::Ask(std::size_t at) {
  const auto timeout = config_.timing.callTimeout;
  const RedisAddress& s = config_.sentinels[at];
  CRedisLink& link = *links_[at];
  const std::string name = "sentinel " + AddressText(s.host, s.port);
  Answer answer;
  std::string why;
  // Sentinels are reached without TLS, and only a closed link is connected again.
  if (!link.Open() && !link.Connect(s.host, s.port, RedisTls{}, timeout, &why)) {
    answer.why = name + ": " + why;
    return answer;
  }
  auto ask = [&] {
    commands_ += 2;
    ++roundTrips_;
    link.Append({"SENTINEL", "get-master-addr-by-name", config_.sentinelMaster});
    link.Append({"SENTINEL", "MASTER", config_.sentinelMaster});
  };
  ask();
  RedisReply address = link.Next(timeout, &why);
  // The second reply is read only after the first, since replies come back in command order.
  RedisReply master = address ? link.Next(timeout, &why) : nullptr;
  // On NOAUTH the AUTH command and both questions are pipelined again, and three replies are read
  // in order.
  if (master && address->type == REDIS_REPLY_ERROR && Text(address.get()).substr(0, 6) == "NOAUTH" &&
      !config_.redisPassword.empty()) {
    // This sentinel asks for the password too: the data nodes' one.
    std::vector<std::string_view> auth{"AUTH"};
    if (!config_.redisUser.empty()) auth.push_back(config_.redisUser);
    auth.push_back(config_.redisPassword);
    ++commands_;
    link.Append(auth);
    ask();
    RedisReply authReply = link.Next(timeout, &why);
    address = authReply ? link.Next(timeout, &why) : nullptr;
    master = address ? link.Next(timeout, &why) : nullptr;
    // The link is closed on a refused password whatever the later replies were.
    if (authReply && authReply->type == REDIS_REPLY_ERROR) {
      answer.why = name + " refused the password (" + CRedisLink::ErrorText(*authReply) + ")";
      link.Close();
      return answer;
    }
  }
  // A missing reply means the connection failed; closing the link makes the next round reconnect.
  if (!master) {
    link.Close();
    answer.why = name + ": " + why;
    return answer;
  }
  // An error reply for an unknown name fails the shape check and is reported with its text, with
  // the link left open.
  if (!ParseAddress(*address, &answer.primary.address) || !ParseEpoch(*master, &answer.primary.epoch)) {
    answer.why = name + " knows no primary named " + EscapeLogText(config_.sentinelMaster) +
                 (address->type == REDIS_REPLY_ERROR ? " (" + CRedisLink::ErrorText(*address) + ")" : "");
    return answer;
  }
  answer.ok = true;
  return answer;
}

}  // namespace velmo
