// The answer to a heartbeat (I/O thread): queued text as one -37 frame,
// otherwise now and then the clock command (or, for the LED device, its LED
// text, read on a file thread).
#include "protocol/Heartbeat.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/DeviceProtocol.h"
#include "protocol/FileTransfer.h"
#include "protocol/Frame.h"
#include "socketserver/IoWorker.h"

namespace velmo {

namespace {
constexpr std::size_t kLedTextMax = 261;
constexpr std::size_t kLedFileRead = 10240;
}  // namespace

std::string FormatClockCommand(const platform::LocalTime& t) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "Set time %04d %02d %02d %01d% 02d %02d %02d \n", t.year, t.month, t.day,
                        t.hour, t.minute, t.second, t.weekday);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string FormatLedCommand(std::string_view text) {
  auto nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.size() > kLedTextMax) text = text.substr(0, kLedTextMax);
  std::string command = "led 12t 0 0 0 ";
  command.append(text);
  command.append(" \n");
  return command;
}

bool ReadLedFile(const std::string& path, std::string* text, std::string* refusal) {
  refusal->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENXIO) *refusal = "it is a socket, not a regular file";  // a socket cannot be opened
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    *refusal = S_ISDIR(st.st_mode) ? "it is a directory, not a regular file" : "it is not a regular file";
    ok = false;
  }
  ok = ok && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (ok) {
    char buffer[kLedFileRead];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (ok) text->assign(buffer, got);
  }
  close(fd);  // releases the lock
  return ok;
}

CFileRecver::Outcome CFileRecver::OnHeartbeat() {
  conn_.SetIdleLimitSeconds(kHeartbeatIdleLimitSeconds);
  // A peer that does not read gets nothing now: its queued text stays queued
  // (its waiters hear "not taken") and its count stands.
  if (conn_.OutputFull()) return Outcome::Keep;
  // Commands pending for this SN are claimed; the reply to the first
  // heartbeat waits for its claim (within claimWait), later ones do not.
  if (StartClaim() && !answeredFirst_) {
    const std::uint64_t wait = relay_ = nextRelay_++;
    conn_.PauseReading(CServerClientSocket::kPauseWait);
    claimTimer_ = std::make_shared<boost::asio::steady_timer>(*conn_.Worker().Thread().Home().io);
    claimTimer_->expires_after(shared_->Settings().claimWait);
    claimTimer_->async_wait([weak = conn_.weak_from_this(), wait](const boost::system::error_code& ec) {
      auto conn = weak.lock();
      if (ec || !conn || conn->Closing()) return;
      static_cast<CFileRecver&>(conn->Protocol()).FinishClaimWait(wait);
    });
    return Outcome::Wait;
  }
  AnswerHeartbeat();
  return Outcome::Keep;
}

void CFileRecver::AnswerHeartbeat() {
  answeredFirst_ = true;
  // Claimed pending texts go out first, each with its line feed, in the
  // order they were accepted; then the queued text, whatever the state of
  // the LED file. Queued text counts as taken now, as its frame enters the output.
  std::string reply;
  for (const PendingText& p : claimed_) {
    reply.append(p.text);
    reply.push_back('\n');
  }
  claimed_.clear();
  if (CDeviceMailbox* mailbox = conn_.PeekMailbox()) {
    std::uint8_t queued[SharedRing::kStorageBytes];
    std::size_t n = mailbox->Request().PopInto(queued, sizeof queued, false);
    reply.append(reinterpret_cast<const char*>(queued), n);
  }
  if (!reply.empty()) {
    SendFrame(conn_, {"-37", reply});
    return;  // a reply that cannot be sent is dropped
  }

  if (conn_.SnEquals(kLedDeviceSn)) {
    // The LED text is read on a file thread; the reply follows when it is
    // read. One read at a time: heartbeats that come meanwhile are answered
    // from it, so a flood of heartbeats never queues a flood of reads.
    if (ledWaiting_++ == 0) Transfer().ReadLed([this](bool ok, const std::string& text) { OnLedText(ok, text); });
    return;
  }
  if (heartbeatCount_ % 100 == 0) SendFrame(conn_, {"-37", FormatClockCommand(platform::Now())});
  ++heartbeatCount_;
}

bool CFileRecver::StartClaim() {
  if (claim_ != 0) return false;
  CDeviceReach* reach = shared_->Reach();
  std::shared_ptr<ICommandLedger> ledger = reach ? reach->Ledger() : nullptr;
  if (!ledger) return false;
  std::string sn = conn_.GetSn();
  if (sn.empty() || !ledger->HasPending(sn)) return false;
  // Texts claimed for an SN the connection no longer has are not its own.
  if (!claimed_.empty() && sn != claimedSn_) ledger->Return(claimedSn_, std::exchange(claimed_, {}));
  claimedSn_ = sn;
  const std::uint64_t claim = claim_ = nextClaim_++;
  // The answer comes back to this I/O thread and looks the connection up
  // again; one that has gone gives the texts back.
  ledger->Claim(sn, conn_.Worker().Thread().Home().gate,
                [weak = conn_.weak_from_this(), ledger, sn, claim](std::vector<PendingText> texts) {
                  auto conn = weak.lock();
                  if (!conn || conn->Closing()) {
                    if (!texts.empty()) ledger->Return(sn, std::move(texts));
                    return;
                  }
                  static_cast<CFileRecver&>(conn->Protocol()).OnClaimed(claim, std::move(texts));
                });
  return true;
}

void CFileRecver::OnClaimed(std::uint64_t claim, std::vector<PendingText> texts) {
  conn_.AssertIoThread("CFileRecver::OnClaimed");
  if (claim != claim_) return;
  claim_ = 0;
  for (PendingText& t : texts) claimed_.push_back(std::move(t));
  // The first heartbeat waits for it: its reply goes now.
  if (relay_ != 0 && claimTimer_) FinishClaimWait(relay_);
}

void CFileRecver::FinishClaimWait(std::uint64_t wait) {
  if (relay_ == 0 || relay_ != wait || !claimTimer_) return;
  relay_ = 0;
  claimTimer_->cancel();
  claimTimer_.reset();
  conn_.ResetIdle();
  if (!conn_.OutputFull()) AnswerHeartbeat();
  ContinueAfterWait();
}

void CFileRecver::OnLedText(bool ok, const std::string& text) {
  const std::uint32_t heartbeats = std::exchange(ledWaiting_, 0);
  if (!ok) return;  // LED file unreadable: nothing this time, count unchanged
  for (std::uint32_t i = 0; i < heartbeats; ++i) {
    if (heartbeatCount_ % 100 == 0 && !conn_.OutputFull()) SendFrame(conn_, {"-37", FormatLedCommand(text)});
    ++heartbeatCount_;
  }
}

}  // namespace velmo
