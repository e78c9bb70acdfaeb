// Load for the device inventory, against a running velmo (bench/inventory.sh):
//
//   inventory_load churn DEVICE-PORT ADMIN-PORT SECONDS
//     CONNECTS connects and disconnects a second (default 500), each a device
//     of a pool of POOL SNs ("CH" + 8 digits, default 20000) that registers,
//     reads its reply, sends HEARTBEATS heartbeats in all (default 2) and
//     leaves; and COMMANDS commands a second (default 200) on the management
//     port, TTL_SHARE of them (default 0.5) with ?ttl=TTL (default 3600),
//     each to a random SN of the pool (most of them offline at that moment).
//     Every text is unique ("RUN-<n>", RUN default "b"): the texts answered
//     202 pending go to PENDING_FILE, every text a churn device received in a
//     heartbeat reply to RECEIVED_FILE (one per line, appended).
//     Prints one line: cycles/s, failed cycles, commands by answer.
//   inventory_load seed DEVICE-PORT PREFIX FIRST COUNT
//     registers SNs PREFIX + 8 digits (FIRST .. FIRST+COUNT-1) once each and
//     leaves (16 clients), so that the inventory knows them.
//   inventory_load drain DEVICE-PORT PREFIX COUNT
//     as seed, but with HEARTBEATS heartbeats and the received texts appended
//     to RECEIVED_FILE: every SN of a pool connects once more.
//   inventory_load query ADMIN-PORT SECONDS SN QUERY
//     times, one after another for SECONDS, GET /v1/devices?state=offline&limit=100,
//     a search (q=QUERY), a sort by last seen, and the history of SN; prints
//     one Markdown row per question: p50 / p99.
//
// Plain sockets, Beast's synchronous HTTP client and the simulator's frame
// client only, so that it runs against any velmo binary.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/Latencies.h"
#include "tools/devsim/FrameClient.h"

using namespace std::chrono;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}
std::string EnvText(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string PoolSn(const std::string& prefix, long i) {
  char sn[48];
  std::snprintf(sn, sizeof sn, "%s%08ld", prefix.c_str(), i);
  return sn;
}

// Lines appended to a file by several threads.
class Lines {
 public:
  explicit Lines(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::app);
  }
  void Add(const std::string& line) {
    if (!out_.is_open()) return;
    std::lock_guard<std::mutex> g(lock_);
    out_ << line << '\n';
  }
  void Flush() {
    std::lock_guard<std::mutex> g(lock_);
    if (out_.is_open()) out_.flush();
  }

 private:
  std::mutex lock_;
  std::ofstream out_;
};

// One visit of a device: connect, register with `sn` (the first heartbeat),
// `heartbeats` heartbeats in all, each reply read (the later ones briefly:
// only a text that waited for the device is sent then); the texts that start
// with `marker` go to `received`. False when the connection or the first
// reply failed.
bool Visit(std::uint16_t port, const std::string& sn, int heartbeats, const std::string& marker, Lines& received) {
  velmo::devsim::CFrameClient d;
  std::string error;
  if (!d.Connect("127.0.0.1", port, &error)) return false;
  for (int h = 0; h < heartbeats; ++h) {
    if (!d.SendFrame("-36" + sn)) return h > 0;
    // A reply is only certain to the first heartbeat (the clock, or what waited).
    auto reply = d.ReadFrame(h == 0 ? milliseconds(5000) : milliseconds(150));
    if (!reply) {
      if (h == 0) return false;
      continue;
    }
    if (reply->compare(0, 3, "-37") != 0) continue;
    std::size_t at = 3;
    while (at < reply->size()) {
      std::size_t end = reply->find('\n', at);
      if (end == std::string::npos) end = reply->size();
      std::string text = reply->substr(at, end - at);
      if (!marker.empty() && text.compare(0, marker.size(), marker) == 0) received.Add(text);
      at = end + 1;
    }
  }
  return true;
}

using velmo::bench::Latencies;

// A keep-alive connection to the management port.
class AdminClient {
 public:
  explicit AdminClient(std::uint16_t port) : stream_(io_), port_(port) { Reconnect(); }
  // The status of `method target` with `body`, its body in `answer`; 0 when
  // the exchange failed (one reconnect is tried).
  unsigned Ask(http::verb method, const std::string& target, const std::string& body, std::string* answer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      http::request<http::string_body> req(method, target, 11);
      req.set(http::field::host, "127.0.0.1");
      if (method == http::verb::post) {
        req.set(http::field::content_type, "text/plain");
        req.set("X-Velmo-Request", "1");
        req.body() = body;
        req.prepare_payload();
      }
      beast::error_code ec;
      http::write(stream_, req, ec);
      http::response_parser<http::string_body> res;
      res.body_limit(64 << 20);
      if (!ec) http::read(stream_, buffer_, res, ec);
      if (!ec) {
        if (answer) *answer = res.get().body();
        return res.get().result_int();
      }
      Reconnect();
    }
    return 0;
  }

 private:
  void Reconnect() {
    beast::error_code ec;
    stream_.socket().close(ec);
    buffer_.clear();
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
  }
  boost::asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::uint16_t port_;
};

int Churn(std::uint16_t devicePort, std::uint16_t adminPort, double seconds) {
  const double connects = EnvNumber("CONNECTS", 500), commands = EnvNumber("COMMANDS", 200);
  const long pool = static_cast<long>(EnvNumber("POOL", 20000));
  const double ttlShare = EnvNumber("TTL_SHARE", 0.5);
  const long ttl = static_cast<long>(EnvNumber("TTL", 3600));
  const int heartbeats = static_cast<int>(EnvNumber("HEARTBEATS", 2));
  const std::string run = EnvText("RUN", "b");
  Lines pending(EnvText("PENDING_FILE", "")), received(EnvText("RECEIVED_FILE", ""));

  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0}, failed{0}, sent{0};
  std::atomic<long> answers[6]{};  // 200, 202 pending, 202 other, 404, 503, other
  constexpr int kChurners = 32, kCommanders = 24;
  std::vector<std::thread> threads;
  const auto start = steady_clock::now();
  for (int c = 0; c < kChurners && connects > 0; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(1000u + static_cast<unsigned>(c));
      const auto gap = duration<double>(kChurners / connects);
      auto next = start + duration_cast<steady_clock::duration>(gap * c / kChurners);
      while (!stop.load()) {
        std::this_thread::sleep_until(next);
        next += duration_cast<steady_clock::duration>(gap);
        if (!Visit(devicePort, PoolSn("CH", static_cast<long>(rng() % pool)), heartbeats, run + "-", received)) ++failed;
        ++cycles;
      }
    });
  }
  std::atomic<long> slot{0};
  for (int c = 0; c < kCommanders && commands > 0; ++c) {
    threads.emplace_back([&, c] {
      AdminClient admin(adminPort);
      std::mt19937 rng(7u + static_cast<unsigned>(c));
      std::uniform_real_distribution<double> share(0, 1);
      while (!stop.load()) {
        const long n = slot++;
        std::this_thread::sleep_until(start + duration_cast<steady_clock::duration>(duration<double>(n / commands)));
        if (stop.load()) break;
        const std::string text = run + "-" + std::to_string(n);
        const bool withTtl = share(rng) < ttlShare;
        std::string target = "/v1/devices/" + PoolSn("CH", static_cast<long>(rng() % pool)) + "/commands";
        if (withTtl) target += "?ttl=" + std::to_string(ttl);
        std::string body;
        const unsigned status = admin.Ask(http::verb::post, target, text, &body);
        ++sent;
        const bool isPending = status == 202 && body.find("\"pending\"") != std::string::npos;
        if (isPending) pending.Add(text);
        answers[status == 200 ? 0 : isPending ? 1 : status == 202 ? 2 : status == 404 ? 3 : status == 503 ? 4 : 5]++;
      }
    });
  }
  std::this_thread::sleep_for(duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  pending.Flush();
  received.Flush();
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  std::printf("cycles/s %.0f failed %ld commands/s %.0f taken %ld pending %ld queued %ld offline %ld refused %ld other %ld\n",
              cycles / elapsed, failed.load(), sent / elapsed, answers[0].load(), answers[1].load(), answers[2].load(),
              answers[3].load(), answers[4].load(), answers[5].load());
  return 0;
}

// Every SN PREFIX+[first, first+count) visits once, 16 clients at a time.
int Visits(std::uint16_t devicePort, const std::string& prefix, long first, long count, int heartbeats) {
  Lines received(EnvText("RECEIVED_FILE", ""));
  const std::string marker = EnvText("RUN", "b") + "-";
  std::atomic<long> next{first}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 16; ++c) {
    threads.emplace_back([&] {
      for (long i; (i = next++) < first + count;) {
        if (!Visit(devicePort, PoolSn(prefix, i), heartbeats, marker, received)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  received.Flush();
  std::printf("visited %ld failed %ld\n", count, failed.load());
  return failed.load() == 0 ? 0 : 1;
}

int Query(std::uint16_t adminPort, double seconds, const std::string& sn, const std::string& q) {
  const struct {
    std::string name;
    std::string target;
  } questions[] = {
      {"offline, first 100", "/v1/devices?state=offline&limit=100"},
      {"search q=" + q, "/v1/devices?state=all&q=" + q + "&limit=100"},
      {"sort by last seen", "/v1/devices?state=all&sort=last_seen&order=desc&limit=100"},
      {"one device's history", "/v1/devices/" + sn + "/history?limit=100"},
  };
  AdminClient admin(adminPort);
  Latencies times[4];
  const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  while (steady_clock::now() < end) {
    for (int i = 0; i < 4; ++i) {
      const auto t0 = steady_clock::now();
      std::string body;
      const unsigned status = admin.Ask(http::verb::get, questions[i].target, "", &body);
      if (status != 200) {
        times[i].Fail();
        continue;
      }
      times[i].Add(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
  }
  for (int i = 0; i < 4; ++i) std::printf("| %s | `%s` | %s |\n", questions[i].name.c_str(), questions[i].target.c_str(), times[i].Text().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto port = [&](int i) { return static_cast<std::uint16_t>(std::atoi(argv[i])); };
  if (mode == "churn" && argc == 5) return Churn(port(2), port(3), std::atof(argv[4]));
  if (mode == "seed" && argc == 6) return Visits(port(2), argv[3], std::atol(argv[4]), std::atol(argv[5]), 1);
  if (mode == "drain" && argc == 5) {
    return Visits(port(2), argv[3], 0, std::atol(argv[4]), static_cast<int>(EnvNumber("HEARTBEATS", 2)));
  }
  if (mode == "query" && argc == 6) return Query(port(2), std::atof(argv[3]), argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: %s churn DEVICE-PORT ADMIN-PORT SECONDS\n"
               "       %s seed DEVICE-PORT PREFIX FIRST COUNT\n"
               "       %s drain DEVICE-PORT PREFIX COUNT\n"
               "       %s query ADMIN-PORT SECONDS SN QUERY\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
