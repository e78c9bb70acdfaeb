// File transfer over real sockets: uploads, downloads, cancel, and the names
// and paths a hostile peer might send; uploads that are whole or absent, and
// downloads whose CRC costs one pass.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include "protocol/CrcCache.h"
#include "protocol/DeviceProtocol.h"
#include "protocol/UploadFiles.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/SocketServer.h"
#include "tests/ServerFixture.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

struct Owner {
  EventRecorder events;
  std::atomic<bool> refuse{false};
};
Owner& O(void* u) { return *static_cast<Owner*>(u); }
void OnRequest(void* u, const char* path, int* accept) {
  O(u).events.Add(std::string("request ") + path);
  if (O(u).refuse) *accept = 0;
}
void OnProgress(void* u, int done, int total) {
  O(u).events.Add("progress " + std::to_string(done) + " " + std::to_string(total));
}
void OnSucc(void* u, const char* path) { O(u).events.Add(std::string("succ ") + path); }
void OnFail(void* u, const char* path, int reason) {
  O(u).events.Add(std::string("fail ") + path + " " + std::to_string(reason));
}
void OnData(void* u, const char* d, int n) { O(u).events.Add("data " + std::string(d, static_cast<std::size_t>(n))); }
void OnNotice(void* u, const char* text) { O(u).events.Add(std::string("notice ") + text); }
void OnDisconnect(void* u, Socket s, int reason) {
  O(u).events.Add("disconnect " + std::to_string(s) + " " + std::to_string(reason));
}

std::string Ten(long long v) {
  char t[16];
  std::snprintf(t, sizeof t, "%010lld", v);
  return t;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Sets a file's modification time `ago` into the past: a file the CRC cache
// may keep (it keeps none of a file modified within the last second).
void SetAge(const fs::path& p, std::chrono::seconds ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
}

std::string Crc(const std::string& content) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return crc;
}

// The names in `dir` that unfinished uploads' files have.
std::vector<std::string> PartFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (IsPartName(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velmo-transfer-" + std::to_string(getpid()));
    fs::remove_all(base_);
    dir_ = base_ / "files";
    fs::create_directories(dir_);
    fileDir_ = dir_.string() + "/";
    config_.owner = &owner_;
    config_.fileDir = fileDir_;
    config_.progressIntervalMs = 1000;
    config_.callbacks.onRecvFileRequest = &OnRequest;
    config_.callbacks.onRecvFileProgress = &OnProgress;
    config_.callbacks.onRecvFileSucc = &OnSucc;
    config_.callbacks.onRecvFileFail = &OnFail;
    config_.callbacks.onRecvData = &OnData;
    config_.callbacks.onSocketDisconnect = &OnDisconnect;
    config_.callbacks.onNotice = &OnNotice;
    config_.timings = Timings();
    config_.protocol = Protocol();
    config_.protocol.uploads = uploads_;
    config_.protocol.crcCache = crcs_;
    server_ = MakeServer(window_, config_);
    ASSERT_TRUE(d_.Connect(Port()));
  }
  // A new server in place of one the test destroyed.
  void Restart() {
    window_.Call([&] { server_.reset(); });
    server_ = MakeServer(window_, config_);
  }
  void TearDown() override {
    window_.Call([&] { server_.reset(); });
    fs::remove_all(base_);
  }
  std::vector<std::string> Events(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : owner_.events.Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void Upload(long long size, const std::string& name) { d_.Send(Frame("-16" + Ten(size) + name)); }
  virtual ServerTimings Timings() const { return ServerTimings{}; }
  virtual ProtocolSettings Protocol() const { return ProtocolSettings{}; }
  std::uint16_t Port() { return ListeningPort(window_, *server_); }

  LoopThread window_;
  Owner owner_;
  fs::path base_, dir_;
  std::string fileDir_;
  ServerConfig config_;
  std::shared_ptr<CUploadsInProgress> uploads_ = std::make_shared<CUploadsInProgress>();
  std::shared_ptr<CCrcCache> crcs_ = std::make_shared<CCrcCache>();
  std::unique_ptr<CSocketServer> server_;
  FakeDevice d_;
};

TEST_F(TransferTest, ZeroByteUploadIsAcceptedAndCompleteAtOnce) {
  Upload(0, "zero.bin");
  EXPECT_EQ(d_.ReadFrame(), "-170000000000");
  EXPECT_EQ(d_.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("succ ", 1));
  EXPECT_EQ(Events("request "), (std::vector<std::string>{"request " + fileDir_ + "zero.bin"}));
  EXPECT_EQ(Events("data "), (std::vector<std::string>{"data @00013-170000000000"}));
  EXPECT_TRUE(fs::exists(dir_ / "zero.bin"));
  EXPECT_EQ(fs::file_size(dir_ / "zero.bin"), 0u);
}

TEST_F(TransferTest, TenBytesInOneFrame) {
  std::ofstream(dir_ / "ten.bin") << "old contents that go";
  Upload(10, "ten.bin");
  EXPECT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-19" + std::string("0123456789")));
  EXPECT_EQ(d_.ReadFrame(), "-490000000000");
  EXPECT_EQ(d_.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("succ ", 1));
  EXPECT_EQ(Events("progress "), (std::vector<std::string>{"progress 10 10"}));
  auto lines = owner_.events.Lines();
  EXPECT_EQ(lines.back(), "succ " + fileDir_ + "ten.bin");  // progress first, then success
  EXPECT_EQ(ReadAll(dir_ / "ten.bin"), "0123456789");
}

TEST_F(TransferTest, DataWithoutAnUploadIsIgnored) {
  d_.Send(Frame("-19abc"));
  d_.Send(Frame("-29"));
  EXPECT_TRUE(d_.Silent());
}

TEST_F(TransferTest, TheDeviceEndsItsTransferAndItsUploadGoes) {
  const std::string source(7000, 'g');
  std::ofstream(dir_ / "get.bin", std::ios::binary) << source;
  const std::string getPath = fs::canonical(dir_ / "get.bin").string();
  struct {
    bool upload;
    const char* frame;
    const char* reason;
    const char* reply;  // what the device gets, if anything
  } cases[] = {{true, "-21", "5", nullptr},          {true, "-23", "6", nullptr},
               {false, "-21", "5", nullptr},         {false, "-23", "6", nullptr},
               {false, "-19written?", "6", "-24"}};  // a download's file takes no data
  for (const auto& c : cases) {
    const std::string what = std::string(c.upload ? "upload " : "download ") + c.frame;
    std::string path;
    if (c.upload) {
      std::string name = std::string("part") + c.frame + ".bin";
      path = fileDir_ + name;
      Upload(100, name);
      ASSERT_EQ(d_.ReadFrame(), "-170000000000") << what;
      d_.Send(Frame("-19" + std::string(40, 'p')));
      ASSERT_EQ(d_.ReadFrame(), "-490000000000") << what;
    } else {
      path = getPath;
      d_.Send(Frame("-26" + Ten(3072) + "get.bin"));
      ASSERT_EQ(d_.ReadFrame().substr(0, 13), "-270000007000") << what;
      d_.Send(Frame("-29"));
      ASSERT_EQ(d_.ReadFrame().size(), 3u + 3072) << what;
    }
    const std::size_t fails = Events("fail ").size();
    d_.Send(Frame(c.frame));
    if (c.reply) {
      EXPECT_EQ(d_.ReadFrame(), c.reply) << what;
    }
    ASSERT_TRUE(owner_.events.WaitCount("fail ", fails + 1)) << what;
    EXPECT_EQ(Events("fail ").back(), "fail " + path + " " + c.reason) << what;
    d_.Send(Frame(c.upload ? "-19more" : "-29"));  // the file is closed
    EXPECT_TRUE(d_.Silent()) << what;
    if (c.upload) {  // an unfinished upload leaves nothing behind
      EXPECT_FALSE(fs::exists(path)) << what;
      EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{}) << what;
    }
  }
  EXPECT_EQ(ReadAll(dir_ / "get.bin"), source);
  EXPECT_EQ(Events("fail ").size(), 5u);
}

TEST_F(TransferTest, ASecondRequestStartsOverSilently) {
  Upload(100, "first.bin");
  ASSERT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-19" + std::string(10, 'a')));
  ASSERT_EQ(d_.ReadFrame(), "-490000000000");
  Upload(3, "second.bin");
  EXPECT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-19xyz"));
  EXPECT_EQ(d_.ReadFrame(), "-490000000000");
  EXPECT_EQ(d_.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("succ ", 1));
  EXPECT_TRUE(Events("fail ").empty());
  EXPECT_FALSE(fs::exists(dir_ / "first.bin"));  // unfinished: discarded, with a log line
  EXPECT_EQ(Events("notice "), std::vector<std::string>{"notice Unfinished upload of " + fileDir_ +
                                                        "first.bin discarded (a new upload request): 10 of 100 "
                                                        "bytes had arrived"});
  EXPECT_EQ(ReadAll(dir_ / "second.bin"), "xyz");
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
}

TEST_F(TransferTest, RefusedUploadsFailWith6AndMinus24AndLandNowhere) {
  fs::create_directories(base_ / "outside");
  fs::create_symlink(base_ / "outside" / "target.bin", dir_ / "link.bin");
  struct {
    const char* name;
    long long size;
    std::string file;
  } cases[] = {
      {"empty name", 5, ""},
      {"parent", 5, ".."},
      {"dot", 5, "."},
      {"slash", 5, "../outside/x.bin"},
      {"backslash", 5, "..\\x.bin"},
      {"zero byte", 5, std::string("a\0b", 3)},
      {"long name", 5, std::string(250, 'n')},
      {"4 GiB", 4294967296LL, "big.bin"},
      {"negative size", -5, "neg.bin"},
      {"an unfinished upload's name", 5, ".x.bin.velmo-part"},
  };
  int fails = 0;
  for (const auto& c : cases) {
    Upload(c.size, c.file);
    EXPECT_EQ(d_.ReadFrame(), "-24") << c.name;
    EXPECT_TRUE(owner_.events.WaitCount("fail ", static_cast<std::size_t>(++fails))) << c.name;
    EXPECT_EQ(LastReason(owner_.events, "fail "), 6) << c.name;
  }
  EXPECT_TRUE(Events("request ").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator{}), 0);
  EXPECT_EQ(owner_.events.Count("data upload refused: "), 10u);

  // A symbolic link of the upload's name is replaced, never followed.
  Upload(2, "link.bin");
  EXPECT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-19ok"));
  EXPECT_EQ(d_.ReadFrame(), "-490000000000");
  EXPECT_EQ(d_.ReadFrame(), "-20");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.bin"));
  EXPECT_EQ(ReadAll(dir_ / "link.bin"), "ok");
  EXPECT_FALSE(fs::exists(base_ / "outside" / "target.bin"));
}

TEST_F(TransferTest, DirectoryPlusNameLongerThan259IsRefused) {
  std::string name(259 - fileDir_.size() + 1, 'x');  // within 249 only when the directory is short
  if (name.size() > 249) GTEST_SKIP() << "temporary directory too short for this case";
  Upload(5, name);
  EXPECT_EQ(d_.ReadFrame(), "-24");
}

TEST_F(TransferTest, RefusedByTheOwner) {
  owner_.refuse = true;
  Upload(5, "no.bin");
  EXPECT_EQ(d_.ReadFrame(), "-18");
  EXPECT_FALSE(fs::exists(dir_ / "no.bin"));
}

TEST_F(TransferTest, DownloadInBlocksWithTheRightCrc) {
  std::string content(7000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  std::ofstream(dir_ / "data.bin", std::ios::binary) << content;
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(content.data()), 7000));

  d_.Send(Frame("-26" + Ten(3072) + "data.bin"));
  EXPECT_EQ(d_.ReadFrame(), "-270000007000" + std::string(crc) + "data.bin");
  std::string received;
  for (std::size_t block : {3072u, 3072u, 856u}) {
    d_.Send(Frame("-29"));
    std::string frame = d_.ReadFrame();
    ASSERT_EQ(frame.size(), 3 + block);
    EXPECT_EQ(frame.substr(0, 3), "-39");
    received += frame.substr(3);
  }
  EXPECT_EQ(received, content);
  d_.Send(Frame("-29"));  // the file was closed after the last block
  EXPECT_TRUE(d_.Silent());
  EXPECT_EQ(owner_.events.Count("data @00029-27"), 1u);
}

TEST_F(TransferTest, BlocksAskedForAheadArriveInOrder) {
  // A device may ask for the next blocks before the previous ones arrived:
  // the blocks the file threads hand over and those sent straight from the
  // read-ahead must still leave in file order.
  std::string content(100 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  std::ofstream(dir_ / "ahead.bin", std::ios::binary) << content;
  const std::size_t block = 1000, blocks = content.size() / block + 1;
  for (int round = 0; round < 100; ++round) {  // the race is narrow: many rounds
    ASSERT_TRUE(d_.Send(Frame("-26" + Ten(block) + "ahead.bin")));
    ASSERT_EQ(d_.ReadFrame().substr(0, 13), "-270000102400");
    // One ask per packet, without waiting: each arrives as its own read while
    // the file threads are still handing over the blocks asked for before.
    for (std::size_t i = 0; i < blocks; ++i) ASSERT_TRUE(d_.Send(Frame("-29")));
    std::string received;
    for (std::size_t i = 0; i < blocks; ++i) {
      std::string frame = d_.ReadFrame();
      ASSERT_EQ(frame.substr(0, 3), "-39") << "round " << round << ", block " << i;
      received += frame.substr(3);
    }
    ASSERT_EQ(received.size(), content.size()) << "round " << round;
    ASSERT_TRUE(received == content) << "round " << round << ": blocks out of order";
  }
}

TEST_F(TransferTest, ADeviceThatDoesNotReadItsBlocksGetsOneFailureAndGoesOnWhenItReads) {
  std::string content(20u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 99996);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << content;
  FakeDevice slow;
  slow.Open();
  int small = 4096;
  setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.ConnectOpened(Port()));
  slow.Send(Frame("-26" + Ten(99996) + "big.bin"));
  ASSERT_EQ(slow.ReadFrame(5000ms).substr(0, 13), "-270020971520");

  // Asks for block after block without reading one: once its output is full,
  // the next -39 is refused and reported, once.
  for (int i = 0; i < 200 && Events("fail ").empty(); ++i) {
    slow.Send(Frame("-29"));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(owner_.events.WaitCount("fail ", 1));
  for (int i = 0; i < 20; ++i) slow.Send(Frame("-29"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Events("fail "), std::vector<std::string>{"fail " + fileDir_ + "big.bin 6"});

  // The file stays open: what was sent arrives whole and in order, and the
  // next -29 carries on from there.
  std::string received;
  for (std::string frame; !(frame = slow.ReadFrame(500ms)).empty();) {
    ASSERT_EQ(frame.substr(0, 3), "-39");
    received += frame.substr(3);
  }
  ASSERT_GT(received.size(), 0u);
  ASSERT_EQ(received.size() % 99996, 0u);
  slow.Send(Frame("-29"));
  std::string next = slow.ReadFrame();
  ASSERT_EQ(next.substr(0, 3), "-39");
  received += next.substr(3);
  EXPECT_TRUE(received == content.substr(0, received.size()));
}

TEST_F(TransferTest, BlockSizesAreBounded) {
  std::ofstream(dir_ / "big.bin", std::ios::binary) << std::string(100000, 'b');
  struct {
    long long block;
    std::size_t first;
  } cases[] = {{0, 3072}, {-5, 3072}, {200000, 99996}, {99996, 99996}};
  for (const auto& c : cases) {
    d_.Send(Frame("-26" + Ten(c.block) + "big.bin"));
    ASSERT_EQ(d_.ReadFrame().substr(0, 13), "-270000100000");
    d_.Send(Frame("-29"));
    EXPECT_EQ(d_.ReadFrame(3000ms).size(), 3 + c.first) << c.block;
  }
}

TEST_F(TransferTest, DownloadsStayInsideTheirRoot) {
  fs::create_directories(base_ / "secret");
  std::ofstream(base_ / "secret" / "key") << "secret";
  fs::create_symlink(base_ / "secret" / "key", dir_ / "escape");
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "ok.txt") << "fine";
  // An unfinished upload's file, and a link to one: no file yet.
  std::ofstream(dir_ / ".up.bin.velmo-part") << "half";
  fs::create_symlink(dir_ / ".up.bin.velmo-part", dir_ / "half.bin");
  const std::string refused[] = {"../secret/key", (base_ / "secret" / "key").string(), "escape", "/etc/hostname",
                                 "sub/../../secret/key", ".up.bin.velmo-part", "half.bin"};
  for (const auto& path : refused) {
    d_.Send(Frame("-26" + Ten(3072) + path));
    EXPECT_TRUE(d_.Silent(50ms)) << path;
  }
  EXPECT_EQ(owner_.events.Count("data download refused: "), 7u);
  EXPECT_EQ(owner_.events.Count("data download refused: half.bin is an unfinished upload"), 1u);
  for (const std::string& path : {std::string("missing.bin"), std::string("sub"), std::string(300, 'p')}) {
    d_.Send(Frame("-26" + Ten(3072) + path));
    EXPECT_TRUE(d_.Silent(50ms)) << path;
  }
  d_.Send(Frame("-26" + Ten(3072) + "sub/ok.txt"));
  EXPECT_EQ(d_.ReadFrame().substr(0, 13), "-270000000004");
  d_.Send(Frame("-26" + Ten(3072) + (dir_ / "sub" / "ok.txt").string()));  // absolute, but inside
  EXPECT_EQ(d_.ReadFrame().substr(0, 13), "-270000000004");
}

TEST_F(TransferTest, ProgressIsRateLimitedWithOneAtTheEnd) {
  Upload(20 * 100, "steady.bin");
  ASSERT_EQ(d_.ReadFrame(), "-170000000000");
  for (int i = 0; i < 20; ++i) {
    d_.Send(Frame("-19" + std::string(100, 's')));
    ASSERT_EQ(d_.ReadFrame(), "-490000000000");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(d_.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("succ ", 1));
  auto progress = Events("progress ");
  ASSERT_GE(progress.size(), 1u);
  EXPECT_LE(progress.size(), 2u);  // at most one a second, plus the one at the end
  EXPECT_EQ(progress.back(), "progress 2000 2000");
}

TEST_F(TransferTest, CancelSendsMinus22ToUploadsAndDownloadsAndReportsNothing) {
  Upload(100, "cancelled.bin");
  ASSERT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-19" + std::string(30, 'c')));
  ASSERT_EQ(d_.ReadFrame(), "-490000000000");
  std::ofstream(dir_ / "get.bin") << std::string(7000, 'g');
  FakeDevice downloading;
  ASSERT_TRUE(downloading.Connect(Port()));
  downloading.Send(Frame("-26" + Ten(3072) + "get.bin"));
  ASSERT_EQ(downloading.ReadFrame().substr(0, 13), "-270000007000");
  window_.Call([&] { server_->CancelAllRecv(); });
  EXPECT_EQ(d_.ReadFrame(), "-22");
  EXPECT_EQ(downloading.ReadFrame(), "-22");
  d_.Send(Frame("-19more"));
  downloading.Send(Frame("-29"));
  EXPECT_TRUE(d_.Silent());
  EXPECT_TRUE(downloading.Silent());
  EXPECT_TRUE(Events("fail ").empty());
  EXPECT_TRUE(Events("succ ").empty());
  EXPECT_FALSE(fs::exists(dir_ / "cancelled.bin"));
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  window_.Call([&] { server_->CancelAllRecv(); });  // nothing in progress: nothing sent
  EXPECT_TRUE(d_.Silent());
}

TEST_F(TransferTest, DestroyingTheServerCancelsUploadsAndDownloads) {
  Upload(100, "shutdown.bin");
  ASSERT_EQ(d_.ReadFrame(), "-170000000000");
  std::ofstream(dir_ / "get.bin") << "12345";
  FakeDevice downloading;
  ASSERT_TRUE(downloading.Connect(Port()));
  downloading.Send(Frame("-26" + Ten(3072) + "get.bin"));
  ASSERT_EQ(downloading.ReadFrame().substr(0, 13), "-270000000005");
  window_.Call([&] { server_.reset(); });
  for (FakeDevice* d : {&d_, &downloading}) {
    EXPECT_EQ(d->ReadFrame(), "-22");
    EXPECT_TRUE(d->WaitClosed());
  }
  EXPECT_TRUE(Events("fail ").empty());
}

TEST_F(TransferTest, ADownloadRequestClosesAnOpenUpload) {
  std::ofstream(dir_ / "get.bin") << "12345";
  Upload(100, "open.bin");
  ASSERT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-26" + Ten(3072) + "get.bin"));
  EXPECT_EQ(d_.ReadFrame().substr(0, 13), "-270000000005");
  d_.Send(Frame("-29"));
  EXPECT_EQ(d_.ReadFrame(), "-3912345");  // the last block closes the download
  d_.Send(Frame("-19data"));              // and the upload is no longer open
  EXPECT_TRUE(d_.Silent());
  EXPECT_FALSE(fs::exists(dir_ / "open.bin"));
  EXPECT_TRUE(Events("fail ").empty());
}

TEST_F(TransferTest, WhatIsNoRegularFileIsRefusedLikeAMissingOneAndTheServerGoesOn) {
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);  // opening it to read would block for ever
  fs::create_directories(dir_ / "folder");
  struct {
    const char* path;
    const char* why;
  } cases[] = {{"pipe", "data download refused: pipe is a FIFO"},
               {"folder", "data download refused: folder is a directory"}};
  for (const auto& c : cases) {
    d_.Send(Frame("-26" + Ten(3072) + c.path));
    EXPECT_TRUE(owner_.events.WaitCount(c.why, 1)) << c.path;  // the log says why
    EXPECT_TRUE(d_.Silent(50ms)) << c.path;                     // and the device gets no answer
  }
  // The file threads are free: a regular download goes on, and so do new devices.
  std::ofstream(dir_ / "plain.txt") << "fine";
  d_.Send(Frame("-26" + Ten(3072) + "plain.txt"));
  EXPECT_EQ(d_.ReadFrame().substr(0, 13), "-270000000004");
  FakeDevice next;
  ASSERT_TRUE(next.Connect(Port()));
  next.Send(Frame("-3620230101000a00000000000c"));
  EXPECT_EQ(next.ReadFrame().substr(0, 11), "-37Set time");
}

TEST_F(TransferTest, ACompletedUploadReplacesTheOlderFileOnlyAtItsLastByte) {
  WriteFile(dir_ / "report.bin", "the older report");
  struct stat before {};
  ASSERT_EQ(stat((dir_ / "report.bin").c_str(), &before), 0);
  Upload(10, "report.bin");
  ASSERT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-1901234"));
  ASSERT_EQ(d_.ReadFrame(), "-490000000000");
  // Half-way: the older file is there, whole; the new one waits under a name
  // of its own that no device can ask for.
  EXPECT_EQ(ReadAll(dir_ / "report.bin"), "the older report");
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{".report.bin.velmo-part"});
  EXPECT_EQ(ReadAll(dir_ / ".report.bin.velmo-part"), "01234");
  d_.Send(Frame("-1956789"));
  EXPECT_EQ(d_.ReadFrame(), "-490000000000");
  EXPECT_EQ(d_.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("succ ", 1));
  EXPECT_EQ(ReadAll(dir_ / "report.bin"), "0123456789");
  struct stat after {};
  ASSERT_EQ(stat((dir_ / "report.bin").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name; the older one was never written to
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  EXPECT_TRUE(Events("notice ").empty());
  EXPECT_EQ(uploads_->Count(), 0u);  // the name is free again
}

TEST_F(TransferTest, AnUnfinishedUploadLeavesTheOlderFileByteForByteAndNothingElse) {
  enum class End { Drop, Minus21, Minus23, Cancel, DestroyServer, NewUpload, Download };
  struct {
    const char* what;
    std::size_t sent;  // data bytes of 100 sent before the end
    End end;
    const char* why;   // in the log line
  } cases[] = {
      {"dropped right after -17", 0, End::Drop, "the connection closed"},
      {"dropped mid-data", 40, End::Drop, "the connection closed"},
      {"dropped before the last frame", 99, End::Drop, "the connection closed"},
      {"-21 from the device", 40, End::Minus21, "the device ended it with -21"},
      {"-23 from the device (its data was bad)", 99, End::Minus23, "the device ended it with -23"},
      {"the operator's cancel", 40, End::Cancel, "cancelled by the server"},
      {"the server destroyed (shutdown)", 40, End::DestroyServer, "cancelled by the server"},
      {"a new upload on the connection", 40, End::NewUpload, "a new upload request"},
      {"a download on the connection", 40, End::Download, "a download request"},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Every case uploads the same name: each must have let it go.
    std::string older(50 + round, '\0');
    for (std::size_t i = 0; i < older.size(); ++i) older[i] = static_cast<char>(i * 17 + round);
    ++round;
    WriteFile(dir_ / "keep.bin", older);
    const std::size_t notices = Events("notice ").size();
    FakeDevice dev;
    ASSERT_TRUE(dev.Connect(Port())) << c.what;
    dev.Send(Frame("-16" + Ten(100) + "keep.bin"));
    ASSERT_EQ(dev.ReadFrame(), "-170000000000") << c.what;
    if (c.sent > 0) {
      dev.Send(Frame("-19" + std::string(c.sent, 'n')));
      ASSERT_EQ(dev.ReadFrame(), "-490000000000") << c.what;
    }
    ASSERT_EQ(PartFiles(dir_).size(), 1u) << c.what;
    switch (c.end) {
      case End::Drop: dev.Close(); break;
      case End::Minus21: dev.Send(Frame("-21")); break;
      case End::Minus23: dev.Send(Frame("-23")); break;
      case End::Cancel:
        window_.Call([&] { server_->CancelAllRecv(); });
        EXPECT_EQ(dev.ReadFrame(), "-22") << c.what;
        break;
      case End::DestroyServer:
        window_.Call([&] { server_.reset(); });
        EXPECT_EQ(dev.ReadFrame(), "-22") << c.what;
        EXPECT_TRUE(dev.WaitClosed()) << c.what;
        break;
      case End::NewUpload:
        dev.Send(Frame("-16" + Ten(0) + "other.bin"));
        EXPECT_EQ(dev.ReadFrame(), "-170000000000") << c.what;
        EXPECT_EQ(dev.ReadFrame(), "-20") << c.what;
        break;
      case End::Download:  // and what it downloads is the older file
        dev.Send(Frame("-26" + Ten(3072) + "keep.bin"));
        EXPECT_EQ(dev.ReadFrame(), "-27" + Ten(static_cast<long long>(older.size())) + Crc(older) + "keep.bin")
            << c.what;
        break;
    }
    ASSERT_TRUE(owner_.events.WaitCount("notice ", notices + 1)) << c.what;
    EXPECT_EQ(Events("notice ").back(), "notice Unfinished upload of " + fileDir_ + "keep.bin discarded (" + c.why +
                                            "): " + std::to_string(c.sent) + " of 100 bytes had arrived")
        << c.what;
    EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(ReadAll(dir_ / "keep.bin") == older) << c.what;
    EXPECT_TRUE(WaitUntil([&] { return uploads_->Count() == 0; })) << c.what;
    if (c.end == End::DestroyServer) Restart();
  }
  EXPECT_TRUE(Events("succ " + fileDir_ + "keep.bin").empty());
}

TEST_F(TransferTest, AFailedWriteDiscardsTheUploadAndKeepsTheOlderFile) {
  WriteFile(dir_ / "big.bin", "older");
  // Files this process writes may not pass 64 KiB now: the next write fails.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Upload(200000, "big.bin");
  EXPECT_EQ(d_.ReadFrame(), "-170000000000");
  d_.Send(Frame("-19" + std::string(60000, 'a')));
  EXPECT_EQ(d_.ReadFrame(), "-490000000000");
  d_.Send(Frame("-19" + std::string(60000, 'b')));
  EXPECT_EQ(d_.ReadFrame(), "-24");
  ASSERT_TRUE(owner_.events.WaitCount("fail ", 1));
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(Events("fail "), std::vector<std::string>{"fail " + fileDir_ + "big.bin 6"});
  EXPECT_EQ(Events("notice "), std::vector<std::string>{"notice Unfinished upload of " + fileDir_ +
                                                        "big.bin discarded (a write failed: File too large): 60000 of "
                                                        "200000 bytes had arrived"});
  EXPECT_EQ(ReadAll(dir_ / "big.bin"), "older");
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
}

TEST_F(TransferTest, ANameBeingUploadedIsRefusedToASecondUploaderUntilTheFirstIsDone) {
  WriteFile(dir_ / "same.bin", "older");
  FakeDevice first, second;
  ASSERT_TRUE(first.Connect(Port()));
  ASSERT_TRUE(second.Connect(Port()));
  first.Send(Frame("-16" + Ten(10) + "same.bin"));
  ASSERT_EQ(first.ReadFrame(), "-170000000000");
  first.Send(Frame("-19first"));
  ASSERT_EQ(first.ReadFrame(), "-490000000000");

  // The second is refused as an invalid name is: "-24", failure 6, the owner not asked.
  second.Send(Frame("-16" + Ten(10) + "same.bin"));
  EXPECT_EQ(second.Receive(9), "@00003-24");
  ASSERT_TRUE(owner_.events.WaitCount("fail ", 1));
  EXPECT_EQ(Events("fail "), std::vector<std::string>{"fail " + fileDir_ + "same.bin 6"});
  EXPECT_EQ(Events("request ").size(), 1u);
  EXPECT_EQ(owner_.events.Count("data upload refused: the name is being uploaded on another connection"), 1u);
  second.Send(Frame("-19second"));  // it has no upload open
  EXPECT_TRUE(second.Silent());

  // The first goes on and completes, with its own bytes.
  first.Send(Frame("-19 half"));
  EXPECT_EQ(first.ReadFrame(), "-490000000000");
  EXPECT_EQ(first.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("succ ", 1));
  EXPECT_EQ(ReadAll(dir_ / "same.bin"), "first half");

  // Then the name is free: the second may upload it.
  second.Send(Frame("-16" + Ten(3) + "same.bin"));
  EXPECT_EQ(second.ReadFrame(), "-170000000000");
  second.Send(Frame("-19two"));
  EXPECT_EQ(second.ReadFrame(), "-490000000000");
  EXPECT_EQ(second.ReadFrame(), "-20");
  EXPECT_TRUE(owner_.events.WaitCount("succ ", 2));
  EXPECT_EQ(ReadAll(dir_ / "same.bin"), "two");
  EXPECT_TRUE(Events("notice ").empty());
}

TEST_F(TransferTest, AnUploadNeverReplacesADirectory) {
  fs::create_directories(dir_ / "folder.bin" / "inside");
  Upload(5, "folder.bin");
  EXPECT_EQ(d_.ReadFrame(), "-24");  // at once, as for a file that cannot be created
  ASSERT_TRUE(owner_.events.WaitCount("fail ", 1));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.bin" / "inside"));
  EXPECT_EQ(PartFiles(dir_), std::vector<std::string>{});
  EXPECT_EQ(uploads_->Count(), 0u);
}

TEST(UploadFiles, UnfinishedUploadsHaveNamesOfTheirOwnOnePerName) {
  EXPECT_TRUE(IsPartName(".a.bin.velmo-part"));
  EXPECT_TRUE(IsPartName("..velmo-part"));
  for (const char* name : {"a.bin.velmo-part", ".velmo-part", ".a.bin", "a.bin", ""}) {
    EXPECT_FALSE(IsPartName(name)) << name;
  }
  EXPECT_EQ(UploadDirectory("/srv/files/"), "/srv/files");
  EXPECT_EQ(UploadDirectory("/srv/up_"), "/srv");
  EXPECT_EQ(UploadDirectory("/"), "/");
  EXPECT_EQ(UploadDirectory("relative"), ".");

  CUploadsInProgress uploads;
  EXPECT_EQ(uploads.Reserve("/srv/a.bin"), std::optional<std::string>("/srv/.a.bin.velmo-part"));
  EXPECT_EQ(uploads.Reserve("/srv/a.bin"), std::nullopt);  // held
  EXPECT_EQ(uploads.Reserve("b.bin"), std::optional<std::string>(".b.bin.velmo-part"));
  // Names too long for a dot and the suffix: cut, with a number of their own.
  const std::string longA = "/srv/" + std::string(245, 'x') + "A", longB = "/srv/" + std::string(245, 'x') + "B";
  auto partA = uploads.Reserve(longA), partB = uploads.Reserve(longB);
  ASSERT_TRUE(partA && partB);
  EXPECT_NE(*partA, *partB);
  for (const auto& part : {*partA, *partB}) {
    EXPECT_LE(BaseName(part).size(), 255u);
    EXPECT_TRUE(IsPartName(BaseName(part)));
  }
  // A name whose unfinished file is one already held cannot be uploaded.
  const std::string clash(BaseName(*partA).substr(1, BaseName(*partA).size() - 1 - kPartSuffix.size()));
  EXPECT_EQ(uploads.Reserve("/srv/" + clash), std::nullopt);
  EXPECT_EQ(uploads.Count(), 4u);
  uploads.Release("/srv/a.bin");
  uploads.Release("/srv/a.bin");  // twice: nothing more
  EXPECT_EQ(uploads.Count(), 3u);
  EXPECT_EQ(uploads.Reserve("/srv/a.bin"), std::optional<std::string>("/srv/.a.bin.velmo-part"));
}

TEST(UploadFiles, LeftoversGoButUploadsInProgressAndOtherFilesStay) {
  const fs::path dir = fs::temp_directory_path() / ("velmo-leftovers-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / ".folder.velmo-part");
  for (const char* name : {".crashed.bin.velmo-part", ".live.bin.velmo-part", "plain.bin", ".hidden", "x.velmo-part"}) {
    WriteFile(dir / name, "bytes");
  }
  CUploadsInProgress uploads;
  ASSERT_TRUE(uploads.Reserve(dir.string() + "/live.bin"));
  std::vector<std::string> removed;
  EXPECT_EQ(uploads.RemoveLeftovers(dir.string(), [&](const std::string& p) { removed.push_back(p); }), 1u);
  EXPECT_EQ(removed, std::vector<std::string>{dir.string() + "/.crashed.bin.velmo-part"});
  EXPECT_FALSE(fs::exists(dir / ".crashed.bin.velmo-part"));
  for (const char* name : {".live.bin.velmo-part", "plain.bin", ".hidden", "x.velmo-part", ".folder.velmo-part"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(uploads.RemoveLeftovers((dir / "missing").string(), nullptr), 0u);
  fs::remove_all(dir);
}

TEST_F(TransferTest, ARepeatedDownloadOfAnUnchangedFileReadsItOnce) {
  std::string content(7000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 29 + 3);
  WriteFile(dir_ / "same.bin", content);
  SetAge(dir_ / "same.bin", 3600s);
  const std::string header = "-270000007000" + Crc(content) + "same.bin";
  for (int i = 0; i < 3; ++i) {
    d_.Send(Frame("-26" + Ten(3072) + "same.bin"));
    EXPECT_EQ(d_.ReadFrame(), header) << i;
  }
  EXPECT_EQ(crcs_->Misses(), 1u);  // one pass over the file
  EXPECT_EQ(crcs_->Hits(), 2u);

  // The same size, other bytes, another modification time: read again.
  std::string changed = content;
  changed[3500] ^= 0x5A;
  WriteFile(dir_ / "same.bin", changed);
  SetAge(dir_ / "same.bin", 1800s);
  d_.Send(Frame("-26" + Ten(3072) + "same.bin"));
  EXPECT_EQ(d_.ReadFrame(), "-270000007000" + Crc(changed) + "same.bin");
  EXPECT_EQ(crcs_->Misses(), 2u);
  d_.Send(Frame("-26" + Ten(3072) + "same.bin"));  // and kept from then on
  EXPECT_EQ(d_.ReadFrame(), "-270000007000" + Crc(changed) + "same.bin");
  EXPECT_EQ(crcs_->Misses(), 2u);
  EXPECT_EQ(crcs_->Hits(), 3u);

  // A file modified within the last second is not kept: a write in the same
  // tick of the file system's clock would not change its identity.
  WriteFile(dir_ / "fresh.bin", "fresh");
  for (int i = 0; i < 2; ++i) {
    d_.Send(Frame("-26" + Ten(3072) + "fresh.bin"));
    EXPECT_EQ(d_.ReadFrame(), "-270000000005" + Crc("fresh") + "fresh.bin");
  }
  EXPECT_EQ(crcs_->Misses(), 4u);
  EXPECT_EQ(crcs_->Size(), 2u);
}

TEST(CrcCache, KeepsAtMostItsCapacityAndEvictsTheLeastRecentlyUsed) {
  CCrcCache cache(3);
  auto id = [](std::uint64_t inode) {
    FileIdentity i;
    i.inode = inode;
    i.size = 10;
    return i;
  };
  for (std::uint64_t n = 1; n <= 3; ++n) cache.Store(id(n), static_cast<std::uint32_t>(n * 100));
  EXPECT_EQ(cache.Find(id(1)), std::optional<std::uint32_t>(100));  // 1 is now the most recent
  cache.Store(id(4), 400);                                           // 2 goes
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Find(id(2)), std::nullopt);
  EXPECT_EQ(cache.Find(id(3)), std::optional<std::uint32_t>(300));
  EXPECT_EQ(cache.Find(id(4)), std::optional<std::uint32_t>(400));
  FileIdentity touched = id(3);
  touched.mtimeNsec = 1;  // a nanosecond later is another file
  EXPECT_EQ(cache.Find(touched), std::nullopt);
  EXPECT_EQ(cache.Hits(), 3u);
  EXPECT_EQ(cache.Misses(), 2u);
}

// Downloads whose CRC takes longer than the devices' idle limit: 5 MiB at one
// 1 MiB chunk every 250 ms, against a limit of 5 ticks of 100 ms.
class SlowCrcTest : public TransferTest {
 protected:
  ServerTimings Timings() const override {
    ServerTimings t;
    t.idleTick = 100ms;
    return t;
  }
  ProtocolSettings Protocol() const override {
    ProtocolSettings p;
    p.crcChunkPause = 250ms;
    return p;
  }
};

TEST_F(SlowCrcTest, DevicesAreNotDroppedWhileVelmoComputesTheirCrc) {
  std::string content(5u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << content;
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  const std::string header = "-27" + Ten(static_cast<long long>(content.size())) + crc + "big.bin";

  // One device keeps heartbeating while it waits, the other stays silent:
  // the time is Velmo's, so neither is dropped, and both get their header.
  FakeDevice silent;
  ASSERT_TRUE(silent.Connect(Port()));
  for (FakeDevice* d : {&d_, &silent}) {
    d->Send(Frame("-36" + std::string(d == &d_ ? "20230101000a00000000000d" : "20230101000a00000000000e")));
    ASSERT_EQ(d->ReadFrame().substr(0, 11), "-37Set time");  // registered: 5 ticks of silence at most from here
    d->Send(Frame("-26" + Ten(99996) + "big.bin"));
  }
  std::string heartbeating;
  auto start = std::chrono::steady_clock::now();
  while (heartbeating.empty() && std::chrono::steady_clock::now() - start < 20s) {
    d_.Send(Frame("-3620230101000a00000000000d"));
    std::string frame = d_.ReadFrame(100ms);
    if (frame.compare(0, 3, "-27") == 0) heartbeating = frame;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);  // the CRC took longer than the idle limit
  EXPECT_EQ(heartbeating, header);
  EXPECT_EQ(silent.ReadFrame(20000ms), header);
  for (FakeDevice* d : {&d_, &silent}) {  // still connected, and the download goes on
    d->Send(Frame("-29"));
    std::string block;
    do block = d->ReadFrame(); while (block.compare(0, 3, "-37") == 0);
    EXPECT_EQ(block.size(), 3u + 99996u);
  }
  EXPECT_EQ(owner_.events.Count("disconnect "), 0u);
}

TEST_F(SlowCrcTest, ANewDownloadRequestGivesUpTheConnectionsUnfinishedCrc) {
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11);
  WriteFile(dir_ / "big.bin", big);
  WriteFile(dir_ / "small.bin", "small");
  SetAge(dir_ / "big.bin", 3600s);
  SetAge(dir_ / "small.bin", 3600s);
  const std::string bigHeader = "-27" + Ten(static_cast<long long>(big.size())) + Crc(big) + "big.bin";

  // Another device's CRC of the same file is its own: it is not given up.
  FakeDevice other;
  ASSERT_TRUE(other.Connect(Port()));
  other.Send(Frame("-26" + Ten(3072) + "big.bin"));
  d_.Send(Frame("-26" + Ten(3072) + "big.bin"));
  d_.Send(Frame("-26" + Ten(3072) + "small.bin"));
  // Without the give-up, big.bin's header would come first (after 5 chunks).
  EXPECT_EQ(d_.ReadFrame(), "-270000000005" + Crc("small") + "small.bin");
  EXPECT_EQ(other.ReadFrame(10000ms), bigHeader);
  EXPECT_TRUE(d_.Silent(300ms));  // its big.bin, given up, never answers
  EXPECT_EQ(crcs_->Misses(), 3u);
  EXPECT_EQ(crcs_->Size(), 2u);  // small.bin, and big.bin from the other device

  // The download asked for last goes on as usual.
  d_.Send(Frame("-29"));
  EXPECT_EQ(d_.ReadFrame(), "-39small");
  // And big.bin, asked for again, is known now: no pass, at once.
  d_.Send(Frame("-26" + Ten(3072) + "big.bin"));
  EXPECT_EQ(d_.ReadFrame(), bigHeader);
  EXPECT_EQ(crcs_->Misses(), 3u);
}

// The transfer's traces (on the file threads) have a budget of data lines of
// their own, on a clock the test moves.
class TraceBudgetTest : public TransferTest {
 protected:
  ProtocolSettings Protocol() const override {
    ProtocolSettings p;
    p.logClock = [ms = clockMs_] { return CLogBudget::TimePoint{} + std::chrono::milliseconds(ms->load()); };
    return p;
  }
  std::shared_ptr<std::atomic<std::int64_t>> clockMs_ = std::make_shared<std::atomic<std::int64_t>>(1000);
};

TEST_F(TraceBudgetTest, RefusedDownloadsAreShownAHundredASecondAndTheRestCounted) {
  std::string burst;
  // "/etc", outside the file directory, written with 1 to 130 slashes.
  for (int i = 1; i <= 130; ++i) burst += Frame("-26" + Ten(3072) + std::string(i, '/') + "etc");
  // Then an empty upload, whose answers come once the strand has handled
  // every refusal before it; its own trace is the 131st line.
  ASSERT_TRUE(d_.Send(burst + Frame("-16" + Ten(0) + "sync.bin")));
  EXPECT_EQ(d_.ReadFrame(), "-170000000000");
  EXPECT_EQ(d_.ReadFrame(), "-20");
  ASSERT_TRUE(owner_.events.WaitCount("data download refused: " + std::string(100, '/') + "etc ", 1));
  EXPECT_EQ(owner_.events.Count("data @00013-17"), 0u);
  *clockMs_ += 1000;
  ASSERT_TRUE(d_.Send(Frame("-26" + Ten(3072) + "/etc/.")));
  ASSERT_TRUE(owner_.events.WaitCount("data download refused: /etc/. ", 1));
  EXPECT_EQ(owner_.events.Count("data download refused: "), 101u);
  const auto lines = owner_.events.Lines();
  const std::string notice = "notice OnRecvData-";
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind(notice, 0), 0u) << lines[lines.size() - 2];
  EXPECT_NE(lines[lines.size() - 2].find(": 31 lines not shown"), std::string::npos) << lines[lines.size() - 2];
}

}  // namespace
// The device inventory's file and its companions: never downloaded, never
// overwritten, whatever name reaches them.
class KeptFilesTest : public TransferTest {
 protected:
  ProtocolSettings Protocol() const override {
    ProtocolSettings p;
    const std::string db = (fs::temp_directory_path() / ("velmo-transfer-" + std::to_string(getpid())) / "files" / "velmo.db").string();
    p.protectedFiles = {db, db + "-wal", db + "-shm"};
    return p;
  }
};

TEST_F(KeptFilesTest, TheInventorysFilesAreNeitherDownloadedNorOverwritten) {
  for (const char* name : {"velmo.db", "velmo.db-wal", "velmo.db-shm"}) WriteFile(dir_ / name, "inventory");
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(dir_ / "velmo.db", dir_ / "sub" / "link.db");
  fs::create_hard_link(dir_ / "velmo.db-wal", dir_ / "hard.bin");
  for (const std::string path : {"velmo.db", "velmo.db-wal", "velmo.db-shm", "sub/../velmo.db", "sub/link.db", "hard.bin"}) {
    d_.Send(Frame("-26" + Ten(3072) + path));
    EXPECT_TRUE(d_.Silent(50ms)) << path;
  }
  EXPECT_EQ(owner_.events.Count("data download refused: "), 6u);
  EXPECT_EQ(owner_.events.Count("data download refused: velmo.db is the device inventory's file"), 1u);
  int fails = 0;
  for (const char* name : {"velmo.db", "velmo.db-wal", "velmo.db-shm", "hard.bin"}) {
    Upload(2, name);
    EXPECT_EQ(d_.ReadFrame(), "-24") << name;
    EXPECT_TRUE(owner_.events.WaitCount("fail ", static_cast<std::size_t>(++fails))) << name;
  }
  EXPECT_EQ(owner_.events.Count("data upload refused: the name is the device inventory's file"), 4u);
  for (const char* name : {"velmo.db", "velmo.db-wal", "velmo.db-shm"}) EXPECT_EQ(ReadAll(dir_ / name), "inventory");
  // Another file of the directory still goes both ways.
  WriteFile(dir_ / "other.bin", "abcd");
  d_.Send(Frame("-26" + Ten(3072) + "other.bin"));
  EXPECT_EQ(d_.ReadFrame().substr(0, 13), "-270000000004");
}

}  // namespace velmo::test
