// The headless application: log lines, text conversion at the edges, the
// command line, and the dialog's handlers driven by a real device connection.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include <regex>

#include "platform/EventLog.h"
#include "app/Options.h"
#include "platform/TextCodec.h"
#include "app/Velmo.h"
#include "window/VelmoDlg.h"
#include "platform/Process.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/SocketServer.h"
#include "tests/TestSupport.h"

namespace velmo::test {
namespace {

// The line is the timestamp, a two-byte GBK full-width colon, a space, the message and a newline.
// An empty message still gets the prefix and the newline. Converted to UTF-8, the colon becomes
// three bytes.
TEST(LogLine, TimestampFullWidthColonMessageNewline) {
  // The formatter zero-pads each field to two digits, so 5 becomes "05" and 8 becomes "08". The
  // seventh value does not appear in the expected line.
  platform::LocalTime t{2024, 5, 1, 8, 3, 9, 3};
  EXPECT_EQ(FormatLogLine(t, "Tcp Server Start"), "2024-05-01 08:03:09\xA3\xBA Tcp Server Start\n");
  EXPECT_EQ(FormatLogLine(t, ""), "2024-05-01 08:03:09\xA3\xBA \n");
  EXPECT_EQ(GbkToUtf8(FormatLogLine(t, "x")), "2024-05-01 08:03:09\xEF\xBC\x9A x\n");
}

// Bytes that are not GBK, such as 0xFF or a lead byte with no trail byte before the end, each come
// out as the UTF-8 replacement character. The string with a NUL is built with an explicit length
// of 5, so the NUL and the byte after it must pass through.
TEST(TextCodec, GbkToUtf8ConvertsAndReplacesWhatIsNotGbk) {
  struct Case {
    std::string gbk, utf8;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xD6\xD0\xCE\xC4", "中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},   // 0xFF is no GBK byte
      {"end\xD6", "end\xEF\xBF\xBD"},       // a lead byte cut off at the end
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  // Streaming the expected text labels which case failed.
  for (const auto& c : cases) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.utf8;
  // This is the GBK form of the dialog's close-all line, which DialogTest compares against.
  EXPECT_EQ(Utf8ToGbkText("关闭了所有的连接"), "\xB9\xD8\xB1\xD5\xC1\xCB\xCB\xF9\xD3\xD0\xB5\xC4\xC1\xAC\xBD\xD3");
}

// While a drain scheduler is set, Append only buffers lines and asks once for a drain. The buffer
// holds at most kMaxBuffered lines. Lines past the cap are counted and reported as one extra line
// after the kept ones.
TEST(EventLog, AFloodIsBoundedAndTheDropIsSaidInOneLine) {
  CEventLog log;
  std::vector<std::string> written;
  // Batches from every drain are appended in order, so indexes below count across all writes.
  log.SetListener([&](const std::vector<std::string>& batch) { written.insert(written.end(), batch.begin(), batch.end()); });
  int asked = 0;
  std::function<void()> drain;
  // The drain is stored instead of run, so the test decides when it happens. This stands in for
  // the window thread running it later.
  log.SetDrainScheduler([&](std::function<void()> d) {
    ++asked;
    drain = std::move(d);
    return true;
  });
  // This is five lines past the cap, so the drop notice must say 5.
  const std::size_t n = CEventLog::kMaxBuffered + 5;
  for (std::size_t i = 0; i < n; ++i) log.Append("line " + std::to_string(i));
  EXPECT_EQ(asked, 1);           // one drain asked for, however many lines
  EXPECT_TRUE(written.empty());  // nothing reaches the sinks on the appending thread
  drain();
  // The kept lines plus the one drop notice.
  ASSERT_EQ(written.size(), CEventLog::kMaxBuffered + 1);
  // substr(22) skips the 22-byte timestamp and colon prefix, leaving the message and its newline.
  EXPECT_EQ(written.front().substr(22), "line 0\n");
  EXPECT_EQ(written[CEventLog::kMaxBuffered - 1].substr(22), "line 9999\n");
  EXPECT_EQ(written.back().substr(22), "5 log lines were dropped: the log could not keep up\n");
  // After a drain has run, the next Append asks for a new drain, so asked goes from 1 to 2.
  log.Append("after");
  EXPECT_EQ(asked, 2);
  log.SetDrainScheduler(nullptr);  // what waits is written at once, and so is everything after
  EXPECT_EQ(written.back().substr(22), "after\n");
  log.Append("direct");
  EXPECT_EQ(written.back().substr(22), "direct\n");
}

TEST(CommandLine, DefaultsAreTheDesignedValues) {
  const char* argv[] = {"velmo"};
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  std::string err;
  // argc 1 means only the program name, so every field keeps its default.
  ASSERT_EQ(ParseCommandLine(1, argv, &o, &err), ParseResult::Run);
  EXPECT_FALSE(o.headless);
  EXPECT_EQ(o.devicePort, 8899);
  EXPECT_EQ(o.httpPort, 8003);
  EXPECT_EQ(o.bindAddress, "");
  EXPECT_EQ(o.fileDir, "");
}

// Each case is appended after the program name. Ports must parse fully within 0-65535, and
// "--name=value" works like a separate value. Flags reject "=value", paths over 259 characters
// fail, and --io-threads takes 1-256. A positional argument is an error, and --help returns Help
// even with an unknown option after it.
TEST(CommandLine, OptionsAndErrors) {
  // At 300 characters this is over the 259-character limit for path options.
  const std::string longDir(300, 'd');
  struct Case {
    std::vector<const char*> args;
    ParseResult result;
    std::string errorPart;
  } cases[] = {
      {{"--headless", "--device-port", "9000", "--http-port=9001", "--bind", "127.0.0.1"}, ParseResult::Run, ""},
      {{"--file-dir", "/tmp/x", "--led-file", "/tmp/led", "--log-file", "/tmp/log"}, ParseResult::Run, ""},
      {{"--help"}, ParseResult::Help, ""},
      {{"-h"}, ParseResult::Help, ""},
      {{"--bogus"}, ParseResult::Error, "unknown option '--bogus'"},
      {{"--device-port"}, ParseResult::Error, "needs a value"},
      {{"--device-port", "65536"}, ParseResult::Error, "not a port number"},
      {{"--http-port", "80x"}, ParseResult::Error, "not a port number"},
      {{"--http-port", ""}, ParseResult::Error, "not a port number"},
      {{"--headless=yes"}, ParseResult::Error, "takes no value"},
      {{"--file-dir", longDir.c_str()}, ParseResult::Error, "longer than 259"},
      {{"--io-threads", "4"}, ParseResult::Run, ""},
      {{"--io-threads=256"}, ParseResult::Run, ""},
      {{"--io-threads", "0"}, ParseResult::Error, "not a number of threads (1-256)"},
      {{"--io-threads", "257"}, ParseResult::Error, "not a number of threads"},
      {{"--io-threads", "two"}, ParseResult::Error, "not a number of threads"},
      {{"--device-port=9000", "--file-dir=/tmp/x", "--log-file=/tmp/log"}, ParseResult::Run, ""},
      {{"--device-port="}, ParseResult::Error, "option --device-port: '' is not a port number"},
      {{"--headless", "extra"}, ParseResult::Error, "unexpected argument 'extra'"},
      {{"-v"}, ParseResult::Error, "unknown option '-v'"},
      {{"--device-port", "9000", "--help", "--bogus"}, ParseResult::Help, ""},
      {{"--admin-port", "off"}, ParseResult::Run, ""},
      {{"--admin-port=9004", "--admin-bind", "0.0.0.0", "--admin-token-file", "/t"}, ParseResult::Run, ""},
      {{"--admin-port", "x"}, ParseResult::Error, "is not a port number (0-65535) or off"},
  };
  for (auto& c : cases) {
    std::vector<const char*> argv{"velmo"};
    // The program name is prepended so the case's arguments start at argv[1].
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    AppOptions o;
    o.db = "off";  // no inventory file beside the test binary
    std::string err;
    // Labelling the failure with the first argument identifies the case.
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &err), c.result) << c.args[0];
    // Cases that succeed skip this check, because find("") would match anything.
    if (!c.errorPart.empty()) {
      EXPECT_NE(err.find(c.errorPart), std::string::npos) << err;
    }
  }
  // The table above checks only results. This checks that the parsed values are actually stored.
  const char* argv[] = {"velmo", "--headless", "--device-port", "9000", "--http-port=9001", "--bind", "10.1.2.3"};
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  std::string err;
  ASSERT_EQ(ParseCommandLine(7, argv, &o, &err), ParseResult::Run);
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.devicePort, 9000);
  EXPECT_EQ(o.httpPort, 9001);
  EXPECT_EQ(o.bindAddress, "10.1.2.3");
}

// A loopback bind needs no token, and neither does a disabled management port. A wildcard bind
// with the port enabled fails unless a token file is given. The token is read with its trailing
// space and newline removed, and an unreadable file is an error.
TEST(CommandLine, TheManagementPortNeedsATokenOffLoopback) {
  const std::string file = "/tmp/velmo-token-" + std::to_string(getpid());
  // The trailing space and newline check that the stored token is trimmed to "s3cret".
  std::ofstream(file) << "s3cret \n";
  // Owner-only permissions, so the table loop expects no warning.
  chmod(file.c_str(), 0600);
  struct Case {
    std::string bind, tokenFile;
    bool enabled, ok;
    std::string token, errorPart;
  } cases[] = {
      {"127.0.0.1", "", true, true, "", ""},
      {"0.0.0.0", "", true, false, "", "--admin-bind 0.0.0.0 opens the management port to the network"},
      {"0.0.0.0", "", false, true, "", ""},  // --admin-port off
      {"0.0.0.0", file, true, true, "s3cret", ""},
      {"127.0.0.1", file + ".missing", true, false, "", "cannot read the token file"},
  };
  for (const auto& c : cases) {
    AppOptions o;
    o.db = "off";  // no inventory file beside the test binary
    o.adminBind = c.bind;
    o.adminTokenFile = c.tokenFile;
    o.adminEnabled = c.enabled;
    std::string error, warning;
    EXPECT_EQ(PrepareAdminAccess(&o, &error, &warning), c.ok) << c.bind << " " << c.tokenFile;
    EXPECT_EQ(o.adminToken, c.token);
    // Succeeding cases have an empty errorPart, which find matches at 0. Only the failing cases
    // are really constrained here.
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_TRUE(warning.empty()) << warning;
  }
  chmod(file.c_str(), 0644);  // readable by everybody: a warning, the token still counts
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  // Only the token file is set, and the other admin fields keep their defaults. This isolates the
  // permission warning.
  o.adminTokenFile = file;
  std::string error, warning;
  EXPECT_TRUE(PrepareAdminAccess(&o, &error, &warning));
  EXPECT_NE(warning.find("may be read by others"), std::string::npos);
  EXPECT_EQ(warning.find("s3cret"), std::string::npos);  // the token itself is never shown
  // The token file is removed so later runs with the same pid do not see it.
  std::remove(file.c_str());
}

// The program and its dialog on their own window thread, logging into a list
// of messages.
class DialogTest : public ::testing::Test {
 protected:
  // Log lines are reduced to their message text and recorded. "Http Start" is only counted, so the
  // order checks in the tests do not depend on the HTTP thread.
  void SetUp() override {
    log_.SetListener([this](const std::vector<std::string>& batch) {
      for (const auto& line : batch) {
        // Keep the message: drop "YYYY-MM-DD HH:MM:SS： " (22 GBK bytes) and "\n".
        std::string message = line.substr(22, line.size() - 23);
        // The HTTP thread's first line races the device server's; checked on its own.
        if (message == "Http Start") {
          // httpStarts_ is atomic because the listener may be called on a thread other than the
          // test's.
          ++httpStarts_;
        } else {
          lines_.Add(message);
        }
      }
    });
  }
  // The dialog is built from *velmo_, so it is destroyed first, and both go on the window thread
  // they were created on.
  void TearDown() override {
    window_.Call([&] {
      dlg_.reset();
      velmo_.reset();
    });
  }
  void Init(AppOptions options) {
    // The device server is kept on loopback. Tests set devicePort to 0 and read the real port back
    // through Port().
    options.bindAddress = "127.0.0.1";
    options.httpPort = 0;
    options.adminPort = 0;
    // The program and dialog are built on the window thread with its loop. OnInitDialog starts the
    // device server, which produces the "Tcp Server Start" line.
    window_.Call([&] {
      velmo_ = std::make_unique<CVelmo>(window_.Loop(), options, log_);
      dlg_ = std::make_unique<CVelmoDlg>(*velmo_);
      dlg_->OnInitDialog();
    });
  }
  // The listening port is read on the window thread, where the server lives.
  std::uint16_t Port() { return window_.Call([&] { return velmo_->Server()->ListeningPort(); }); }
  // The program's event handlers, as the device server calls them.
  void* Handlers() { return &velmo_->Handlers(); }

  // window_ is declared first, so its loop thread is destroyed after everything that was built on
  // it.
  LoopThread window_;
  CEventLog log_;
  EventRecorder lines_;
  std::atomic<int> httpStarts_{0};
  std::unique_ptr<CVelmo> velmo_;
  std::unique_ptr<CVelmoDlg> dlg_;
};

TEST_F(DialogTest, ServerEventsBecomeTheirLogLines) {
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = 0;
  Init(o);
  // The server start is the first recorded line.
  ASSERT_TRUE(lines_.WaitCount("Tcp Server Start", 1));  // lines reach the log on the window thread
  ASSERT_EQ(lines_.Lines().at(0), "Tcp Server Start");
  // Exactly one HTTP start was logged.
  EXPECT_TRUE(WaitUntil([&] { return httpStarts_.load() == 1; }));
  FakeDevice d;
  ASSERT_TRUE(d.Connect(Port()));
  ASSERT_TRUE(lines_.WaitCount("OnSocketConnect-", 1));
  d.Close();
  ASSERT_TRUE(lines_.WaitCount("OnSocketDisconnect-", 1));
  auto lines = lines_.Lines();
  // Four lines: start, accept, connect and disconnect.
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  // The accept line gives the connection's number and the client's address. The captured number
  // ties the next two lines to the same connection.
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(OnAccept-(\d+) 127\.0\.0\.1:(\d+))")));
  std::string fd = m[1];
  EXPECT_EQ(lines[2], "OnSocketConnect-" + fd);
  // A close by the device reports SocketCloseReason=0.
  EXPECT_EQ(lines[3], "OnSocketDisconnect-" + fd + ", SocketCloseReason=0");
  // The dialog's info line shows the most recent event line.
  EXPECT_EQ(dlg_->InfoText(), lines[3]);
}

TEST_F(DialogTest, PortInUseLogsStartFailAndTheButtonRetries) {
  // Holding the port with another listener makes the server's start fail.
  std::uint16_t port = FreePort();
  int blocker = platform::OpenListener("127.0.0.1", port, nullptr);
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = port;
  Init(o);
  ASSERT_TRUE(lines_.WaitCount("Tcp Server Start fail", 1));
  EXPECT_EQ(lines_.Lines().at(0), "Tcp Server Start fail");
  platform::CloseSocket(blocker);
  // Once the port is released, the start button handler retries on the window thread, and a device
  // can then connect.
  window_.Call([&] { dlg_->OnStartListen(); });
  FakeDevice d;
  EXPECT_TRUE(d.Connect(port));
  EXPECT_TRUE(lines_.WaitCount("OnSocketConnect-", 1));
}

// OnCloseAll drops every connection and logs only its own line. No per-connection disconnect line
// is written for this close.
TEST_F(DialogTest, CloseAllWritesOnlyItsLine) {
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = 0;
  Init(o);
  FakeDevice d;
  ASSERT_TRUE(d.Connect(Port()));
  ASSERT_TRUE(lines_.WaitCount("OnSocketConnect-", 1));
  window_.Call([&] { dlg_->OnCloseAll(); });
  EXPECT_TRUE(d.WaitClosed());
  // Log lines are GBK, so the expected text is converted before comparing.
  ASSERT_TRUE(lines_.WaitCount(Utf8ToGbkText("关闭了所有的连接"), 1));
  EXPECT_EQ(lines_.Lines().back(), Utf8ToGbkText("关闭了所有的连接"));
  EXPECT_EQ(lines_.Count("OnSocketDisconnect-"), 0u);
  window_.Call([&] { dlg_->OnCloseAll(); });  // with no connections: just the line again
  EXPECT_TRUE(lines_.WaitCount(Utf8ToGbkText("关闭了所有的连接"), 2));
}

TEST_F(DialogTest, HandlerLinesAndLastData) {
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = 0;
  Init(o);
  // This pointer is the user argument each static handler receives, as the device server passes
  // it.
  void* user = Handlers();
  int accept = 0;
  window_.Call([&] {  // where the device server calls these
    CServerEventHandlers::OnRecvFileRequest(user, "/srv/files/a.bin", &accept);
    CServerEventHandlers::OnRecvFileProgress(user, 3072, 10000);
    CServerEventHandlers::OnRecvFileSucc(user, "/srv/files/a.bin");
    CServerEventHandlers::OnRecvFileFail(user, "/srv/files/a.bin", 5);
    CServerEventHandlers::OnAcceptErr(user, 7);
  });
  // Accepting the file request writes 1 through the out-parameter.
  EXPECT_EQ(accept, 1);
  CServerEventHandlers::OnRecvData(user, "123abc", 6);  // any thread
  EXPECT_EQ(dlg_->LastData(), "123abc");
  // Length 5 covers "12", a NUL and "34". The last-data text stops at the NUL.
  CServerEventHandlers::OnRecvData(user, "12\0" "34", 5);
  EXPECT_EQ(dlg_->LastData(), "12");
  // 10239 bytes is the longest text kept. big is two bytes longer, for the overrun case below.
  std::string big(10239, 'x');
  big += "yz";
  CServerEventHandlers::OnRecvData(user, big.data(), 10239);
  EXPECT_EQ(dlg_->LastData().size(), 10239u);
  CServerEventHandlers::OnRecvData(user, big.data(), static_cast<int>(big.size()));  // longer: cut, never overrun
  EXPECT_EQ(dlg_->LastData(), std::string(10239, 'x'));

  ASSERT_TRUE(lines_.WaitCount("12", 2));  // "123abc" and "12": the last of them is in
  auto lines = lines_.Lines();
  // Progress 3072 of 10000 is logged as 10000 - 3072 = 6928 before the total. The long data lines
  // come after these and are not checked.
  std::vector<std::string> expected{"Tcp Server Start",
                                    "OnRecvFileRequest: /srv/files/a.bin",
                                    "6928 / 10000",
                                    "OnRecvFileSucc",
                                    "OnRecvFileFail, RecvFileFailReason = 5",
                                    "OnAcceptErr-7",
                                    "123abc",
                                    "12"};
  ASSERT_GE(lines.size(), expected.size());
  // Only the leading lines are compared, since later lines may follow.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
  // The info line keeps the last handler event.
  EXPECT_EQ(dlg_->InfoText(), "OnAcceptErr-7");  // data goes to the last-data line, not the info line
}

// While an update of the last-data line is waiting, new data only replaces the text. The listener
// is told again only after TakeText has collected it.
TEST_F(DialogTest, TheLastDataLineKeepsOnlyTheNewestTextWithOneUpdateOnItsWay) {
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = 0;
  Init(o);
  std::atomic<int> told{0};
  dlg_->SetTextListener([&](CVelmoDlg::TextLine line) {
    if (line == CVelmoDlg::TextLine::LastData) ++told;
  });
  // Data arrives from a thread other than the window thread, as in the handler's "any thread" use.
  std::thread flood([&] {
    for (int i = 0; i < 10000; ++i) {
      std::string text = "123 frame " + std::to_string(i);
      CServerEventHandlers::OnRecvData(Handlers(), text.data(), static_cast<int>(text.size()));
    }
  });
  flood.join();
  EXPECT_EQ(told.load(), 1);  // one update on its way, not ten thousand
  // TakeText returns the newest of the 10000 texts and clears the waiting update.
  EXPECT_EQ(dlg_->TakeText(CVelmoDlg::TextLine::LastData), "123 frame 9999");
  CServerEventHandlers::OnRecvData(Handlers(), "123 next", 8);
  EXPECT_EQ(told.load(), 2);  // taken: the next change is told again
  dlg_->SetTextListener(nullptr);
}

// A connection without a serial number counts as a client and has no row. After SetSn it counts as
// a device with one row holding its address.
TEST_F(DialogTest, RefreshReportsCountersAndRows) {
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = 0;
  Init(o);
  DeviceView seen;
  std::atomic<int> refreshes{0};
  window_.Call([&] {
    // The listener is set on the window thread, where the refresh timer also calls it.
    dlg_->SetViewListener([&](const DeviceView& v) {
      seen = v;
      ++refreshes;
    });
  });
  FakeDevice d;
  ASSERT_TRUE(d.Connect(Port()));
  ASSERT_TRUE(lines_.WaitCount("OnSocketConnect-", 1));
  // `seen` belongs to the window thread (the timer writes it too): read it there.
  auto refresh = [&] {
    return window_.Call([&] {
      dlg_->RefreshDeviceView();
      return seen;
    });
  };
  DeviceView view = refresh();
  EXPECT_EQ(view.clientCount, 1);
  EXPECT_EQ(view.deviceCount, 0);
  EXPECT_TRUE(view.rows.empty());
  // Setting a 24-byte serial on the only registered connection moves it from the client count to
  // the device count.
  velmo_->Server()->Registry().Snapshot().at(0)->SetSn("20210807001e00383436470a", 24);
  view = refresh();
  EXPECT_EQ(view.clientCount, 0);
  EXPECT_EQ(view.deviceCount, 1);
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_STREQ(view.rows[0].address, "127.0.0.1");
  EXPECT_TRUE(WaitUntil([&] { return refreshes.load() >= 3; }, 3000ms));  // the 1 s timer runs too
}

// Hidden ".name.velmo-part" files are removed and logged, while finished files beside them stay.
// This happens at start, before the server start line, and again when the file directory is
// changed.
TEST_F(DialogTest, UnfinishedUploadsLeftByACrashAreRemovedAtStartAndWhenTheDirectoryChanges) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("velmo-app-leftovers-" + std::to_string(getpid()));
  fs::remove_all(base);
  for (const char* dir : {"first", "second"}) {
    fs::create_directories(base / dir);
    // Each directory gets one partial upload and one finished file with the same base name.
    std::ofstream(base / dir / ".report.bin.velmo-part") << "half";
    std::ofstream(base / dir / "report.bin") << "whole";
  }
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  o.devicePort = 0;
  o.fileDir = (base / "first").string();
  Init(o);
  ASSERT_TRUE(lines_.WaitCount("Tcp Server Start", 1));
  const std::string first = "Removed the unfinished upload " + (base / "first").string() +
                            "/.report.bin.velmo-part left by an earlier run";
  auto lines = lines_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.at(0), first);  // before any device could upload
  EXPECT_EQ(lines.at(1), "Tcp Server Start");
  EXPECT_FALSE(fs::exists(base / "first" / ".report.bin.velmo-part"));
  EXPECT_TRUE(fs::exists(base / "first" / "report.bin"));

  window_.Call([&] { dlg_->SetFileDir((base / "second").string() + "/"); });
  // A count of 2 means one removal line from start and one from the directory change.
  ASSERT_TRUE(lines_.WaitCount("Removed the unfinished upload ", 2));
  EXPECT_EQ(lines_.Lines().back(), "Removed the unfinished upload " + (base / "second").string() +
                                       "/.report.bin.velmo-part left by an earlier run");
  EXPECT_FALSE(fs::exists(base / "second" / ".report.bin.velmo-part"));
  EXPECT_TRUE(fs::exists(base / "second" / "report.bin"));
  // The temporary tree is removed so a rerun starts clean.
  fs::remove_all(base);
}

// Without --file-dir, the file directory is the executable's directory. A given directory gets a
// trailing slash added.
TEST(ProgramFileDir, DefaultsToTheExecutablesDirectoryWithItsSlash) {
  platform::MessageLoop loop;
  CEventLog log;
  AppOptions o;
  o.db = "off";  // no inventory file beside the test binary
  // A CVelmo is built directly on a loop that is not run, with no dialog.
  CVelmo a(loop, o, log);
  EXPECT_EQ(a.FileDir(), platform::ExecutableDir());
  EXPECT_EQ(a.FileDir().back(), '/');
  o.fileDir = "/srv/velmo";
  CVelmo b(loop, o, log);
  EXPECT_EQ(b.FileDir(), "/srv/velmo/");
}

TEST(ProgramFileDir, NeverASystemDirectoryOfExecutables) {
  struct Case {
    const char* exeDir;
    const char* fileDir;
  } cases[] = {
      {"/usr/bin/", "/var/lib/velmo/"},   {"/usr/sbin/", "/var/lib/velmo/"}, {"/bin/", "/var/lib/velmo/"},
      {"/sbin/", "/var/lib/velmo/"},      {"/usr//bin/", "/var/lib/velmo/"}, {"/usr/bin", "/var/lib/velmo/"},
      {"/opt/velmo/bin/", "/opt/velmo/bin/"}, {"/usr/local/bin/", "/usr/local/bin/"},
      {"/home/op/velmo", "/home/op/velmo/"},  {"/usr/bin/velmo/", "/usr/bin/velmo/"}, {"./", "./"},
  };
  // Standard system binary directories map to /var/lib/velmo/, including forms with a doubled or
  // missing slash. Any other directory, including subdirectories of /usr/bin, is kept and given a
  // trailing slash.
  for (const Case& c : cases) EXPECT_EQ(platform::DefaultFileDirFor(c.exeDir), c.fileDir) << c.exeDir;
}

}  // namespace
}  // namespace velmo::test
