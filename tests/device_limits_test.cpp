// Limits of the device port over real loopback sockets: an unfinished POST
// request is silence; the bytes held in unfinished frames and requests are
// bounded across connections; --max-devices; the device allowlist (its
// parser, registrations allowed and refused, a reload, IPv6 behind a PROXY
// header).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "socketserver/DeviceAllowlist.h"
#include "socketserver/DeviceAllowlistFile.h"
#include "tests/ServerFixture.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

// ---- the allowlist's parser ----

TEST(DeviceAllowlistParse, GoodListsAllowWhatTheyList) {
  struct Probe {
    const char* sn;
    const char* address;
    bool allowed;
  };
  struct {
    const char* name;
    std::string text;
    std::size_t size;
    std::vector<Probe> probes;
  } cases[] = {
      {"empty", "", 0, {{"A", "127.0.0.1", false}}},
      {"comments and blanks", "# only a comment\n\n   \t\n  # another\n", 0, {{"#", "127.0.0.1", false}}},
      {"any address", "A\n", 1, {{"A", "127.0.0.1", true}, {"A", "2001:db8::1", true}, {"B", "127.0.0.1", false}}},
      {"addresses and a range",
       "A 10.0.0.7 10.1.0.0/16\n",
       1,
       {{"A", "10.0.0.7", true},
        {"A", "10.1.255.1", true},
        {"A", "10.0.0.8", false},
        {"A", "10.2.0.1", false},
        {"A", "::ffff:10.0.0.7", true},
        {"A", "nonsense", false},
        {"a", "10.0.0.7", false}}},
      {"IPv6, tabs, CRLF and a comment after the fields",
       "A\t::1  fd00::/8 # the lab\r\nB 2001:db8::/32\n",
       2,
       {{"A", "::1", true},
        {"A", "fd12:3456::1", true},
        {"A", "fe80::1", false},
        {"A", "127.0.0.1", false},
        {"B", "2001:db8:ffff::9", true},
        {"B", "2001:db9::9", false}}},
      {"an IPv4 range written as IPv6",
       "A ::ffff:192.168.0.0/112\n",
       1,
       {{"A", "192.168.3.4", true}, {"A", "192.169.0.1", false}}},
      {"all of IPv4, no IPv6", "A 0.0.0.0/0\n", 1, {{"A", "203.0.113.9", true}, {"A", "::1", false}}},
      {"a # inside an SN is part of it", "A#x 1.2.3.4\nlast-line-without-feed", 2,
       {{"A#x", "1.2.3.4", true}, {"A", "1.2.3.4", false}, {"last-line-without-feed", "9.9.9.9", true}}},
      {"a GBK SN", "\xC9\xE8\xB1\xB8 1.2.3.4\n", 1, {{"\xC9\xE8\xB1\xB8", "1.2.3.4", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceAllowlist list;
    std::string error;
    ASSERT_TRUE(ParseDeviceAllowlist(c.text, &list, &error)) << error;
    EXPECT_EQ(list.Size(), c.size);
    for (const Probe& p : c.probes) EXPECT_EQ(list.Allows(p.sn, p.address), p.allowed) << p.sn << " " << p.address;
  }
}

TEST(DeviceAllowlistParse, BadLinesFailTheWholeListWithTheirNumber) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"A\nB 10.0.0.300\n", "line 2: '10.0.0.300' is not an address or a CIDR range"},
      {"A 10.0.0.0/33", "line 1: '10.0.0.0/33' is not an address or a CIDR range"},
      {"A 10.0.0.0/", "line 1: '10.0.0.0/' is not an address or a CIDR range"},
      {"A 10.0.0.0/+8", "line 1: '10.0.0.0/+8' is not an address or a CIDR range"},
      {"A ::1/129", "line 1: '::1/129' is not an address or a CIDR range"},
      {"A fe80::1%eth0", "line 1: 'fe80::1%eth0' is not an address or a CIDR range"},
      {"A host.example", "line 1: 'host.example' is not an address or a CIDR range"},
      {std::string("A 1.2.3.4\0x", 11), "line 1: '1.2.3.4\\x00x' is not an address or a CIDR range"},
      {"A\n# c\n\nA 1.2.3.4\n", "line 4: the SN 'A' is listed already on line 1"},
      {std::string(260, 'S'), "line 1: the SN is longer than 259 bytes"},
      {"A\x1B[2J 1.2.3.4", "line 1: the SN 'A\\x1B[2J' holds a control byte"},
  };
  for (const auto& c : cases) {
    DeviceAllowlist list;
    std::string ok = "OK 1.2.3.4\n";
    ASSERT_TRUE(ParseDeviceAllowlist(ok, &list, nullptr));
    std::string error;
    EXPECT_FALSE(ParseDeviceAllowlist(c.text, &list, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(list.Allows("OK", "1.2.3.4"));  // the list given stays as it was
  }
  DeviceAllowlist list;
  EXPECT_TRUE(ParseDeviceAllowlist(std::string(259, 'S'), &list, nullptr));  // the longest SN
}

// ---- the device server ----

struct Owner {
  EventRecorder events;
};
void OnDisconnect(void* u, Socket s, int reason) {
  static_cast<Owner*>(u)->events.Add("disconnect " + std::to_string(s) + " " + std::to_string(reason));
}
void OnConnect(void* u, Socket s) { static_cast<Owner*>(u)->events.Add("connect " + std::to_string(s)); }
void OnNotice(void* u, const char* text) { static_cast<Owner*>(u)->events.Add(std::string("notice ") + text); }

class DeviceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmo-limits-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (server_) window_.Call([&] { server_.reset(); });
    fs::remove_all(dir_);
  }

  // Starts the server; `tweak` adjusts the configuration, `before` the
  // server before it listens.
  void StartServer(const std::function<void(ServerConfig&)>& tweak = {},
                   const std::function<void(CSocketServer&)>& before = {}) {
    ServerConfig config;
    config.owner = &owner_;
    config.timings.idleTick = 1000ms;  // the designed idle limits: 60 s, and 5 s after a heartbeat reply
    config.timings.postRetry = 5ms;
    config.timings.acceptBackoff = 10ms;
    config.onSocketConnect = &OnConnect;
    config.callbacks.onSocketDisconnect = &OnDisconnect;
    config.callbacks.onNotice = &OnNotice;
    config.protocol = ProtocolSettings{(dir_ / "weather.htm").string()};
    config.protocol.allowlist = allowlist_;
    config.start = false;
    if (tweak) tweak(config);
    server_ = MakeServer(window_, config);
    window_.Call([&] {
      if (before) before(*server_);
      ASSERT_TRUE(server_->Start()) << server_->LastStartError();
    });
    port_ = ListeningPort(window_, *server_);
  }

  void Connect(FakeDevice& d) {
    const std::size_t before = owner_.events.Count("connect ");
    ASSERT_TRUE(d.Connect(port_));
    ASSERT_TRUE(owner_.events.WaitCount("connect ", before + 1));
  }
  std::size_t Held() const { return server_->Env()->HeldBytes(); }
  std::vector<std::string> Notices(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : owner_.events.Lines()) {
      if (l.rfind("notice " + prefix, 0) == 0) out.push_back(l.substr(7));
    }
    return out;
  }

  LoopThread window_;
  Owner owner_;
  fs::path dir_;
  std::shared_ptr<CDeviceAllowlistFile> allowlist_;
  std::unique_ptr<CSocketServer> server_;
  std::uint16_t port_ = 0;
};

// A request that never ends is silence, however it trickles in; whole
// requests and whole frames are not.
TEST_F(DeviceLimitsTest, AnUnfinishedPostRequestIsSilence) {
  StartServer([](ServerConfig& c) { c.timings.idleTick = 10ms; });  // silence: 60 ticks, 0.6 s
  struct {
    const char* name;
    std::string start;     // sent first
    std::string trickle;   // then one of these every 50 ms (5 ticks)
    bool closed;
  } cases[] = {
      {"a head that never ends", "POST /SN?nobody HTTP/1.1\r\n", "X", true},
      {"a body that never ends", "POST /SN?nobody HTTP/1.1\r\nContent-Length: 500\r\n\r\n", "b", true},
      {"whole requests", "", "POST /SN?nobody HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", false},
      {"whole frames", "", Frame("-05"), false},
  };
  std::vector<std::unique_ptr<FakeDevice>> devices;
  for (const auto& c : cases) {
    devices.push_back(std::make_unique<FakeDevice>());
    Connect(*devices.back());
    if (!c.start.empty()) {
      ASSERT_TRUE(devices.back()->Send(c.start));
    }
  }
  // 150 ticks, well past the 60-tick limit of a connection that has not
  // been answered a heartbeat: pacing the peers, not waiting for Velmo.
  for (int round = 0; round < 30; ++round) {
    for (std::size_t i = 0; i < devices.size(); ++i) devices[i]->Send(cases[i].trickle);
    std::this_thread::sleep_for(50ms);
  }
  // Those that spoke are open (until their own silence begins now).
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].closed) {
      EXPECT_FALSE(devices[i]->WaitClosed(1ms));
    }
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].closed) {
      EXPECT_TRUE(devices[i]->WaitClosed());
    }
  }
  ASSERT_TRUE(owner_.events.WaitCount("disconnect ", 2));
  for (const auto& line : owner_.events.Lines()) {
    if (line.rfind("disconnect ", 0) == 0) {
      EXPECT_EQ(line.back(), '0') << line;  // silence
    }
  }
}

// Above the bound the connection holding the most goes (reason 2), with a
// notice; the others and what they hold stay.
TEST_F(DeviceLimitsTest, TheLargestHolderIsClosedAboveThePendingBound) {
  StartServer([](ServerConfig& c) {
    c.timings.idleTick = 1000ms;  // nobody goes for silence here
    c.timings.maxPendingBytes = 100000;
  });
  FakeDevice request, frame, late;
  Connect(request);
  Connect(frame);
  Connect(late);
  // An unfinished request of 50 000 bytes, an unfinished frame of 30 006.
  const std::string head = "POST /SN?x HTTP/1.1\r\nX-Long: ";
  ASSERT_TRUE(request.Send(head + std::string(50000 - head.size(), 'r')));
  ASSERT_TRUE(WaitUntil([&] { return Held() == 50000; })) << Held();
  ASSERT_TRUE(frame.Send("@30003-01" + std::string(29997, 'f')));
  ASSERT_TRUE(WaitUntil([&] { return Held() == 80006; })) << Held();
  // Whole frames are not held: they cost nothing against the bound.
  ASSERT_TRUE(late.Send(Frame("-05") + Frame("-05")));
  ASSERT_TRUE(late.Send("@99999-02" + std::string(10000, 'l')));  // 90 015: still within
  ASSERT_TRUE(WaitUntil([&] { return Held() == 90015; })) << Held();
  EXPECT_TRUE(request.Silent(50ms));
  EXPECT_EQ(owner_.events.Count("disconnect "), 0u);

  ASSERT_TRUE(late.Send(std::string(15000, 'l')));  // 105 015: past it
  EXPECT_TRUE(request.WaitClosed());
  ASSERT_TRUE(owner_.events.WaitCount("disconnect ", 1));
  EXPECT_EQ(LastCloseReason(owner_.events), 2);
  const auto notices = Notices("closed the connection ");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(std::regex_match(notices[0],
                               std::regex("closed the connection [0-9]+ from 127\\.0\\.0\\.1: it held 50000 bytes of "
                                          "unfinished frames, the most while all connections held more than 100000 "
                                          "\\(--max-pending-bytes\\)")))
      << notices[0];
  ASSERT_TRUE(WaitUntil([&] { return Held() == 55015; })) << Held();
  EXPECT_FALSE(frame.WaitClosed(50ms));
  EXPECT_FALSE(late.WaitClosed(10ms));
  // The frame completes: what it held is counted no more.
  ASSERT_TRUE(frame.Send("fff"));
  ASSERT_TRUE(WaitUntil([&] { return Held() == 25009; })) << Held();
  EXPECT_EQ(owner_.events.Count("disconnect "), 1u);
  // A connection that closes takes its bytes with it.
  late.Close();
  ASSERT_TRUE(WaitUntil([&] { return Held() == 0; })) << Held();
}

// At the cap new devices wait in the backlog, with a notice; one leaves, the
// next is taken.
TEST_F(DeviceLimitsTest, MaxDevicesHoldsTheRestBackUntilOneLeaves) {
  StartServer({}, [](CSocketServer& s) { s.SetMaxDevices(2); });
  FakeDevice a, b, c;
  Connect(a);
  Connect(b);
  ASSERT_TRUE(c.Connect(port_));  // in the backlog
  ASSERT_TRUE(WaitUntil([&] { return !Notices("refused a connection: accept: ").empty(); }));
  EXPECT_EQ(Notices("refused a connection: accept: ")[0],
            "refused a connection: accept: 2 devices are connected, the most --max-devices allows");
  EXPECT_FALSE(owner_.events.WaitCount("connect ", 3, 100ms));
  ASSERT_TRUE(c.Send(Frame("-05")));
  a.Close();
  ASSERT_TRUE(owner_.events.WaitCount("connect ", 3));
  EXPECT_EQ(window_.Call([&] { return server_->Registry().Size(); }), 2u);
  EXPECT_FALSE(c.WaitClosed(50ms));  // and it is served as any other
}

// ---- the allowlist on the device port ----

class AllowlistTest : public DeviceLimitsTest {
 protected:
  void WriteList(const std::string& text) { std::ofstream(dir_ / "allow.txt", std::ios::trunc) << text; }
  void UseList(const std::string& text) {
    WriteList(text);
    allowlist_ = std::make_shared<CDeviceAllowlistFile>((dir_ / "allow.txt").string());
    std::string error;
    ASSERT_TRUE(allowlist_->Load(&error)) << error;
  }
  // Registers `sn` (or sends its next heartbeat, with a text queued for it
  // so that it gets an answer); true when Velmo answered.
  bool Registers(FakeDevice& d, const std::string& prefix, const std::string& sn) {
    if (auto c = server_->Registry().FindBySn(sn)) c->RequestRing().PushAll("x\n", 2);
    EXPECT_TRUE(d.Send(prefix + Frame("-36" + sn)));
    return !d.ReadFrame(1000ms).empty();
  }
};

TEST_F(AllowlistTest, OnlyListedSnsRegisterFromTheirAddresses) {
  UseList("# the lab\nANY\nEXACT 127.0.0.1\nCIDR 127.0.0.0/8\nWRONG 10.0.0.0/8 ::1\n");
  StartServer();
  struct {
    std::string sn;
    std::string shown;  // in the refusal's line
    bool allowed;
  } cases[] = {
      {"ANY", "", true},
      {"EXACT", "", true},
      {"CIDR", "", true},
      {"WRONG", "WRONG", false},
      {"UNLISTED", "UNLISTED", false},
      {"any", "any", false},
      {"EVIL\n2026-12-11 09:00:00\x1B[0m", "EVIL\\n2026-12-11 09:00:00\\x1B[0m", false},
  };
  std::size_t refused = 0;
  std::vector<std::unique_ptr<FakeDevice>> devices;  // the allowed stay connected
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn);
    devices.push_back(std::make_unique<FakeDevice>());
    FakeDevice& d = *devices.back();
    Connect(d);
    EXPECT_EQ(Registers(d, "", c.sn), c.allowed);
    if (c.allowed) {
      EXPECT_TRUE(server_->Registry().FindBySn(c.sn) != nullptr);
      EXPECT_FALSE(d.WaitClosed(10ms));
      continue;
    }
    ++refused;
    EXPECT_TRUE(d.WaitClosed());
    ASSERT_TRUE(owner_.events.WaitCount("disconnect ", refused));
    EXPECT_EQ(LastCloseReason(owner_.events), 0);
    EXPECT_TRUE(server_->Registry().FindBySn(c.sn) == nullptr);
    const auto lines = Notices("OnDeviceRefused-");
    ASSERT_EQ(lines.size(), refused);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("OnDeviceRefused-[0-9]+, SN=(.*) 127\\.0\\.0\\.1")))
        << lines.back();
    EXPECT_EQ(lines.back().substr(lines.back().find("SN=") + 3), c.shown + " 127.0.0.1");
  }
}

TEST_F(AllowlistTest, ARefusedConnectionHandlesNothingMore) {
  UseList("LISTED\n");
  StartServer();
  FakeDevice d;
  Connect(d);
  // The refused registration and, in the same read, a relay and a listing.
  ASSERT_TRUE(d.Send(Frame("-36UNLISTED") + Frame("-46LISTEDxxxxxxxxxxxxxxxxxxhello") + Frame("-88")));
  EXPECT_EQ(d.Receive(1), "");  // closed, nothing answered
  EXPECT_TRUE(d.WaitClosed());
  EXPECT_EQ(server_->Counters().Read().Relays(), 0u);
  EXPECT_EQ(server_->Counters().Read().heartbeats, 0u);
}

TEST_F(AllowlistTest, AReloadAppliesToTheNextRegistrationAndABadFileKeepsTheOldList) {
  UseList("STAYS\nGOES\n");
  StartServer();
  FakeDevice stays, goes;
  Connect(stays);
  Connect(goes);
  ASSERT_TRUE(Registers(stays, "", "STAYS"));
  ASSERT_TRUE(Registers(goes, "", "GOES"));
  const std::uint64_t first = allowlist_->Generation();

  WriteList("STAYS\nNEW\n");
  std::string error;
  ASSERT_TRUE(allowlist_->Load(&error)) << error;
  EXPECT_GT(allowlist_->Generation(), first);
  EXPECT_TRUE(Registers(stays, "", "STAYS"));  // its next heartbeat: still listed
  EXPECT_FALSE(Registers(goes, "", "GOES"));   // no longer
  EXPECT_TRUE(goes.WaitClosed());
  ASSERT_EQ(Notices("OnDeviceRefused-").size(), 1u);

  // A bad line, then no file at all: the list stays as it was.
  const std::uint64_t second = allowlist_->Generation();
  WriteList("STAYS\nNEW 10.0.0.999\n");
  EXPECT_FALSE(allowlist_->Load(&error));
  EXPECT_NE(error.find("allow.txt: line 2: '10.0.0.999' is not an address or a CIDR range"), std::string::npos)
      << error;
  fs::remove(dir_ / "allow.txt");
  EXPECT_FALSE(allowlist_->Load(&error));
  EXPECT_NE(error.find("allow.txt: No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(allowlist_->Generation(), second);
  FakeDevice fresh;
  Connect(fresh);
  EXPECT_TRUE(Registers(fresh, "", "NEW"));
  EXPECT_TRUE(Registers(stays, "", "STAYS"));
}

// Behind a load balancer the address checked is the one its header names,
// IPv6 as well.
TEST_F(AllowlistTest, BehindAProxyTheHeadersAddressIsChecked) {
  UseList("V6 fd00::/8\nV4 203.0.113.0/24\n");
  StartServer({}, [](CSocketServer& s) { s.SetProxyProtocol(true); });
  struct {
    std::string header;
    std::string sn;
    std::string address;  // as the refusal shows it
    bool allowed;
  } cases[] = {
      {"PROXY TCP6 fd00::7 ::1 40000 8899\r\n", "V6", "", true},
      {"PROXY TCP6 2001:db8::7 ::1 40000 8899\r\n", "V6", "2001:db8::7", false},
      {"PROXY TCP4 203.0.113.9 10.0.0.1 40001 8899\r\n", "V4", "", true},
      {"PROXY TCP4 198.51.100.9 10.0.0.1 40001 8899\r\n", "V4", "198.51.100.9", false},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    FakeDevice d;
    ASSERT_TRUE(d.Connect(port_));
    EXPECT_EQ(Registers(d, c.header, c.sn), c.allowed);
    if (c.allowed) continue;
    ++refused;
    EXPECT_TRUE(d.WaitClosed());
    const auto lines = Notices("OnDeviceRefused-");
    ASSERT_EQ(lines.size(), refused);
    EXPECT_EQ(lines.back().substr(lines.back().find("SN=")), "SN=" + c.sn + " " + c.address);
  }
}

}  // namespace
}  // namespace velmo::test
