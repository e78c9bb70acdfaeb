// CFileRecver (its designed name): the device protocol of one connection. It
// reassembles frames and dispatches protocol frames on the connection's I/O
// thread, one table from code to handler; each handler returns what the
// connection does next (go on, or wait), acted on in one place. Handlers live
// in the file of their part of the protocol: Registration.cpp (-36, -58,
// -88), Heartbeat.cpp (the -37 reply), Relay.cpp (-46, -56, the bare POST),
// FileTransfer.cpp (the transfer slot, on the file threads).
//
// A relay reaches its device through the device reach and waits without
// holding the thread: reading pauses, the frames behind it are kept and
// handled, in order, when its answer has gone out. Transfer frames are handed
// to the connection's file transfer, which does its file work on the file
// threads, in order, while heartbeats go on being answered.
//
// Thread safety: Setup runs on the window thread, everything else on the
// connection's I/O thread. No lock is held anywhere in it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/LogBudget.h"
#include "protocol/CrcCache.h"
#include "protocol/FrameAssembler.h"
#include "protocol/UploadFiles.h"
#include "socketserver/ClientProtocol.h"
#include "socketserver/CommandLedger.h"
#include "socketserver/DeviceAllowlistFile.h"
#include "socketserver/DeviceReach.h"
#include "socketserver/ServerClientSocket.h"

namespace velmo {

class CFileTransfer;

// Settings of the protocol that the owner gives all connections.
struct ProtocolSettings {
  std::string ledFilePath{};   // the LED device's text file
  std::string downloadRoot{};  // downloads are served from inside it ("": the file directory)
  // Tests only: the CRC of a download pauses this long after each 1 MiB.
  std::chrono::milliseconds crcChunkPause{0};
  // How relays reach their target (the server's registry, and the fleet);
  // without one, every relay target is unknown.
  std::shared_ptr<CDeviceReach> reach{};
  // The uploads in progress, shared with whoever sweeps the file directory
  // for leftovers (null: the factory's own).
  std::shared_ptr<CUploadsInProgress> uploads{};
  // The downloads' CRC-32 by file (null: the factory's own, 1024 files).
  std::shared_ptr<CCrcCache> crcCache{};
  // Files devices may neither download nor overwrite by upload: the
  // inventory's database and its "-wal" and "-shm" companions (absolute or
  // relative to the working directory; they need not exist).
  std::vector<std::string> protectedFiles{};
  // --device-allowlist: which SNs may register, from where; null: any.
  std::shared_ptr<const CDeviceAllowlistFile> allowlist{};
  // Data lines (the data callback: data frames and the relays' traces on
  // the I/O thread; the file transfer's traces have a budget of their own on
  // the file threads) shown per connection and second; past it, one notice a
  // second says how many were not shown (NotShownNotice). 0: every line.
  std::size_t dataLinesPerSecond = 100;
  // Tests only: the clock of that budget (empty: the steady clock).
  CLogBudget::Clock logClock{};
  // How long the reply to a connection's first heartbeat waits for the claim
  // of the commands pending for its SN (ICommandLedger::Claim); a claim that
  // commits later leaves with the next heartbeat's reply.
  std::chrono::milliseconds claimWait{2000};
};

// The notice for `count` data lines of the connection `socket` that were
// not shown: "OnRecvData-<socket>: <count> lines not shown".
std::string NotShownNotice(int socket, std::uint64_t count);

// What the connections of one factory share. Thread safety: any thread.
class CProtocolShared {
 public:
  explicit CProtocolShared(ProtocolSettings settings);
  const ProtocolSettings& Settings() const { return settings_; }
  CDeviceReach* Reach() const { return settings_.reach.get(); }
  CUploadsInProgress& Uploads() const { return *settings_.uploads; }
  CCrcCache& Crcs() const { return *settings_.crcCache; }
  // True at most once a minute: whether a refused LED file is worth a log line now.
  bool LedNoticeDue();
  // The -89 payload for the devices of `registry`: built when the registry
  // has changed since the last one, shared by every asker until it changes
  // again.
  std::shared_ptr<const std::string> Listing(const CClientRegistry& registry);

 private:
  const ProtocolSettings settings_;
  std::atomic<std::int64_t> lastLedNotice_{-1};  // steady-clock seconds; -1: never
  std::mutex listingLock_;
  std::shared_ptr<const std::string> listing_;  // guarded by listingLock_
  std::uint64_t listingVersion_ = 0;            // guarded by listingLock_: the registry's, when built
};

// The factory that gives every new connection its CFileRecver.
ProtocolFactory MakeProtocolFactory(ProtocolSettings settings);

class CFileRecver final : public IClientProtocol, private CFrameAssembler::Sink {
 public:
  static constexpr std::string_view kLedDeviceSn = "20210807001e00383436470a";
  static constexpr int kMaxListedDevices = 3999;  // 3 + 25 * 3999 payload bytes still fit a frame

  // What a handler leaves the connection to do.
  enum class Outcome {
    Keep,  // go on with the next frame
    Wait,  // the handler waits for a device: stop here, reading paused, until it answers
  };

  CFileRecver(CServerClientSocket& connection, std::shared_ptr<CProtocolShared> shared);
  ~CFileRecver() override;

  // IClientProtocol
  bool Setup() override;
  void OnReceived(const std::uint8_t* data, int length) override;
  void CancelTransfer() override;
  void Shutdown(std::function<void()> done) override;
  bool Busy() const override;

  // One complete frame with a negative code.
  Outcome DispatchFrame(int code, const std::uint8_t* payload, int length);
  // The held bytes, `count` of them, begin with "POST" (the bare HTTP relay).
  CFrameAssembler::PostVerdict HandlePostRequest(const std::uint8_t* held, int count);

  CServerClientSocket& Connection() { return conn_; }
  const CProtocolShared& Shared() const { return *shared_; }
  // Reports a data line (a data frame's payload, or a trace text of the
  // protocol) to the data callback, within the connection's budget of data
  // lines; a line past it is counted instead, and the count is told by a
  // notice once its second has ended.
  void Trace(std::string_view text);

 private:
  // CFrameAssembler::Sink
  bool OnFrame(int code, const std::uint8_t* payload, int length) override;
  CFrameAssembler::PostVerdict OnPost(const std::uint8_t* held, int count) override;
  bool Stopping() const override;

  // Registration.cpp
  Outcome OnRegister(const std::uint8_t* payload, int length);
  // With an allowlist: whether `sn` may register from this connection's
  // address. A refusal is logged ("OnDeviceRefused-<socket>, SN=<sn>
  // <address>"), the connection handles nothing more and is closed.
  bool MayRegister(std::string_view sn);
  Outcome OnDeviceRecord(const std::uint8_t* payload, int length);
  Outcome OnListDevices();

  // Heartbeat.cpp
  Outcome OnHeartbeat();
  // The reply to a heartbeat: the claimed pending texts and the queued text
  // as one -37 frame, else now and then the clock (or the LED text).
  void AnswerHeartbeat();
  void OnLedText(bool ok, const std::string& text);
  // Claims the commands pending for the connection's SN, when the ledger
  // says there may be some and no claim is under way; true when one started.
  bool StartClaim();
  // The claim `claim` came back with `texts` (I/O thread).
  void OnClaimed(std::uint64_t claim, std::vector<PendingText> texts);
  // The first heartbeat's reply waited for the claim `wait` (its relay id):
  // it goes now, and the frames behind it follow.
  void FinishClaimWait(std::uint64_t wait);
  // Resumes the frames held behind a wait that has ended, then reading.
  void ContinueAfterWait();

  // Relay.cpp: -46, -56 and the bare POST share one path.
  enum class AnswerForm { HttpResponse, CommandFrame, QueryFrame };
  struct RelayResult {
    int status = 0;      // 0 no such device, 1 not taken (or not answered) in time, 2 done
    QueryAnswer answer;  // a query's record
    bool refused = false;  // a query text over the limit
  };
  Outcome RelayCommand(const std::uint8_t* payload, int length);
  Outcome QueryDevice(const std::uint8_t* payload, int length);
  // Hands `text` for the device `sn` (the query, or the command with a line
  // feed) to the device reach and waits for its decision, which comes back
  // to this I/O thread.
  Outcome StartRelay(AnswerForm form, const std::string& sn, std::string text);
  void FinishRelay(std::uint64_t id, const RelayResult& result);
  void Answer(AnswerForm form, const RelayResult& result);
  // Sends `payload` as one frame and reports the whole frame to the data callback.
  void SendAndTrace(std::string_view payload);

  // FileTransfer.cpp: the transfer slot, created on first use.
  CFileTransfer& Transfer();
  Outcome SubmitTransfer(int code, const std::uint8_t* payload, int length);

  // Tells `count` data lines not shown with one notice (none for 0).
  void TellNotShown(std::uint64_t count);

  CServerClientSocket& conn_;
  const std::shared_ptr<CProtocolShared> shared_;
  CFrameAssembler assembler_;
  CLogBudget dataLines_;  // the data lines shown each second
  std::uint32_t heartbeatCount_ = 0;
  std::uint32_t ledWaiting_ = 0;  // the LED device's heartbeats waiting for the LED read in flight
  std::shared_ptr<CFileTransfer> transfer_;
  std::uint64_t relay_ = 0;  // the relay this connection waits for (its id); 0: none
  AnswerForm relayForm_ = AnswerForm::CommandFrame;
  std::uint64_t nextRelay_ = 1;
  std::uint64_t allowChecked_ = 0;  // the allowlist generation the SN was last allowed by
  bool refused_ = false;            // its registration was refused: nothing more is handled
  // Pending commands (ICommandLedger): claimed for this connection and not
  // yet sent, oldest first; the SN they were claimed for; the claim under way.
  std::vector<PendingText> claimed_;
  std::string claimedSn_;
  std::uint64_t claim_ = 0;       // the claim under way (0: none)
  std::uint64_t nextClaim_ = 1;
  bool answeredFirst_ = false;    // the first heartbeat was answered
  std::shared_ptr<boost::asio::steady_timer> claimTimer_;  // bounds the first heartbeat's wait
};

}  // namespace velmo
