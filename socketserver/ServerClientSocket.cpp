/*
 * Runs one accepted device connection on its worker's I/O thread, from the descriptor taken at
 * accept to the close reported to the server's window loop. Setup hands the descriptor to a
 * non-blocking socket and a protocol, and Start posts OnStarted, which watches the connection and
 * reads in bounded turns, feeding received bytes to the protocol. Writes go straight to the socket
 * and queue what is left behind readiness waits. Close, from any thread, posts Teardown, which
 * abandons the mailbox, shuts the protocol down and ends in FinishTeardown. A private state used
 * on the I/O thread and an atomic public state that only moves forward keep each step to one run,
 * while CConnectionEnv counts live connections and the bytes of unfinished frames held across all
 * of them.
 */
#include "socketserver/ServerClientSocket.h"

#include <array>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/LogText.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceCounters.h"
#include "socketserver/DeviceEvents.h"
#include "socketserver/IoWorker.h"

namespace velmo {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Connection ids start at 1 and each is handed out once; the id is what the close message carries
// to the server loop.
std::atomic<std::uint64_t> g_nextId{1};
// What one connection may read in one turn; then the other connections of
// its thread get theirs, however much it sends.
constexpr std::size_t kTurnBytes = 64 * 1024;

// The protocol of a server that was given none: received bytes are dropped.
class CNullProtocol final : public IClientProtocol {
 public:
  // Setup always succeeds and Shutdown calls done at once, so a connection without a protocol
  // still reaches FinishTeardown.
  bool Setup() override { return true; }
  void OnReceived(const std::uint8_t*, int) override {}
  void CancelTransfer() override {}
  void Shutdown(std::function<void()> done) override { done(); }
  bool Busy() const override { return false; }
};

// Both codes mean the non-blocking socket has nothing to read, or no room to write, right now;
// callers then wait for readiness instead of closing.
bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// Each constructed connection counts once here; Closed takes it back once, through MarkClosed or
// the destructor.
void CConnectionEnv::Created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_;
}

// Waiters are woken after the lock is released, and WaitAllClosed sees the lowered count when it
// rechecks.
void CConnectionEnv::Closed() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
  }
  changed_.notify_all();
}

// Moves the shared total by the difference and returns the total after the change, derived from
// the value the fetch returned. Example: total 1000, a connection going from 100 to 300 adds 200
// and gets 1200; going back to 100 subtracts 200 and gets 1000.
std::size_t CConnectionEnv::ChangeHeld(std::size_t now, std::size_t was) const {
  if (now >= was) return held_.fetch_add(now - was, std::memory_order_relaxed) + (now - was);
  return held_.fetch_sub(was - now, std::memory_order_relaxed) - (was - now);
}

int CConnectionEnv::Live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

// False when the limit passes with connections still live; the predicate is rechecked on every
// wake, so a spurious wake does not end the wait early.
bool CConnectionEnv::WaitAllClosed(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return live_ <= 0; });
}

CServerClientSocket::CServerClientSocket(std::shared_ptr<const CConnectionEnv> env,
                                         std::shared_ptr<const ConnectionSettings> settings, CIoWorker& worker)
    : io_(worker.Thread().ContextRef()),
      env_(std::move(env)),
      settings_(std::move(settings)),
      worker_(worker),
      id_(g_nextId.fetch_add(1, std::memory_order_relaxed)),
      socket_(io_->get_executor()) {
  // Counted from construction, not from Start, so a connection whose set-up fails still keeps
  // WaitAllClosed waiting until it is closed or destroyed.
  env_->Created();
}

CServerClientSocket::~CServerClientSocket() {
  // A connection that was never torn down (a stand-in of a test) still gives
  // its descriptor back, and the server stops waiting for it.
  error_code ec;
  if (socket_.is_open()) {
    socket_.close(ec);
  } else if (ownsFd_) {
    platform::CloseSocket(fd_);
  }
  // The public state tells whether MarkClosed already took this connection off the live count;
  // only otherwise is it taken off here, so the count never drops twice.
  if (public_.load() != ConnState::Closed) env_->Closed();
}

ConnState CServerClientSocket::Advance(ConnState state) {
  // Raises the public state to `state` unless it is already there or past it, and returns the
  // state seen before. A failed exchange reloads `was` and retries, so a later state set by
  // another thread is never lowered; callers learn from the return whether they were first.
  ConnState was = public_.load(std::memory_order_acquire);
  while (was < state && !public_.compare_exchange_weak(was, state, std::memory_order_acq_rel)) {
  }
  return was;
}

void CServerClientSocket::MarkClosed() {
  state_ = ConnState::Closed;
  // The exchange lets only the first MarkClosed lower the live count; the destructor then sees
  // Closed and leaves it.
  if (public_.exchange(ConnState::Closed, std::memory_order_acq_rel) != ConnState::Closed) env_->Closed();
}

const platform::GatePtr& CServerClientSocket::Gate() const { return worker_.Thread().Gate(); }

bool CServerClientSocket::IsIoThread() const { return worker_.Thread().IsCurrent(); }

void CServerClientSocket::AssertIoThread(const char* what) const { worker_.Thread().Owner().Check(what); }

void CServerClientSocket::TakeAcceptInfo(std::unique_ptr<AcceptInfo> info) {
  fd_ = info->socket;
  // An invalid descriptor is not owned, so neither the destructor nor FinishTeardown closes it.
  ownsFd_ = fd_ != platform::kInvalidSocket;
  peerAddress_ = info->address;
  // Without a given text, the text is built from the IPv4 address kept in network order.
  addressText_ = info->addressText.empty() ? platform::Ipv4Text(info->address.addrNet) : info->addressText;
  connectedAtMs_ = NowMs();
}

// Wall-clock milliseconds since the epoch, as stored for the connection and registration times.
std::int64_t CServerClientSocket::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool CServerClientSocket::Setup(const ProtocolFactory& factory) {
  // Runs on the server loop's thread; on false the reason is left in setupError_ for the caller.
  env_->Loop().AssertInLoopThread("CServerClientSocket::Setup");
  if (fd_ == platform::kInvalidSocket) {
    setupError_ = "it has no socket";
    return false;
  }
  error_code ec;
  socket_.assign(asio::ip::tcp::v4(), fd_, ec);
  if (ec) {
    setupError_ = "its socket could not be watched: " + ec.message();
    return false;
  }
  ownsFd_ = false;  // the socket closes it from here on
  // Non-blocking is required: TryRead and Write call read_some and write_some directly and rely on
  // would_block to fall back to readiness waits.
  socket_.non_blocking(true, ec);
  if (ec) {
    setupError_ = "its socket could not be made non-blocking: " + ec.message();
    return false;
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort: frames are small
  // A missing factory, or one that returns null, gives the null protocol, so protocol_ is set
  // after a successful set-up.
  protocol_ = factory ? factory(*this) : nullptr;
  if (!protocol_) protocol_ = std::make_unique<CNullProtocol>();
  if (!protocol_->Setup()) {
    setupError_ = "its protocol could not be set up";
    return false;
  }
  return true;
}

void CServerClientSocket::Start() {
  ConnState created = ConnState::Created;
  // Only the call that moves the public state from Created to Open posts the start; a repeated
  // call, or one after Close, does nothing.
  if (!public_.compare_exchange_strong(created, ConnState::Open, std::memory_order_acq_rel)) return;
  bool posted = Gate()->Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->OnStarted();
  });
  // A gate that refuses the post belongs to a stopped thread, so the connection is closed rather
  // than left open with no reads.
  if (!posted) Close();
}

void CServerClientSocket::OnStarted() {
  AssertIoThread("CServerClientSocket::OnStarted");
  if (state_ != ConnState::Created) return;  // closed before it could start
  state_ = ConnState::Open;
  // Watched before the first read; that read drains bytes that arrived before any readiness wait
  // was armed.
  worker_.Watch(this);
  TryRead();
}

void CServerClientSocket::Close() {
  // Any thread may call this; only the first to raise the public state to Closing posts Teardown,
  // which holds a strong reference so it runs even if every other owner lets go.
  if (Advance(ConnState::Closing) >= ConnState::Closing) return;  // asked already
  bool posted = Gate()->Post([self = shared_from_this()] { self->Teardown(); });
  if (!posted) {
    // The I/O thread has stopped: nothing runs there any more, so the socket
    // can go from here.
    error_code ec;
    socket_.close(ec);
    if (ownsFd_) platform::CloseSocket(fd_);
    ownsFd_ = false;
    MarkClosed();
  }
}

void CServerClientSocket::Post(std::function<void()> fn) {
  Gate()->Post([weak = weak_from_this(), fn = std::move(fn)] {
    auto self = weak.lock();
    // A weak reference: fn is dropped when the connection is gone or closing, and the lock keeps
    // it alive while fn runs.
    if (self && !self->Closing()) fn();
  });
}

// ---- reading ----

void CServerClientSocket::TryRead() {
  // This run is the posted read, so the flag clears first and a later PostRead or ResumeReading
  // may post again.
  readPosted_ = false;
  if (Closing() || pauses_ != 0 || readArmed_) return;
  std::uint8_t* buffer = worker_.RecvBuffer();
  // The turn counts bytes and is checked before each read, so a turn can pass kTurnBytes by up to
  // one read. Example: reads of 20000 bytes each end the turn after the fourth, at 80000.
  for (std::size_t turn = 0; turn < kTurnBytes;) {
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer, CIoWorker::kRecvBufferBytes), ec);
    if (WouldBlock(ec)) return ArmRead();
    // An interrupted read is retried and adds nothing to the turn.
    if (ec == asio::error::interrupted) continue;
    // The peer closing or resetting is reported as the peer's close; any other error as a receive
    // error.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return PostClose(WM_CLOSE_PEER);
    if (ec) return PostClose(WM_CLOSE_RECV_ERROR);
    turn += n;
    Feed(buffer, static_cast<int>(n));
    // The protocol may close or pause the connection from inside OnReceived; reading then stops
    // without arming a wait.
    if (Closing() || pauses_ != 0) return;
  }
  // More may be waiting: the other connections of this thread go first.
  PostRead();
}

void CServerClientSocket::PostRead() {
  readPosted_ = true;
  // asio::post queues this behind the handlers already waiting on the thread's context, which is
  // what lets the other connections have their turn.
  asio::post(*io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TryRead();
  });
}

void CServerClientSocket::ArmRead() {
  // At most one read wait is armed; a paused or closing connection arms none, and ResumeReading
  // starts reading again.
  if (readArmed_ || Closing() || pauses_ != 0) return;
  readArmed_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->readArmed_ = false;
    // An error, such as the cancel at close, ends the wait without reading.
    if (!ec) self->TryRead();
  });
}

void CServerClientSocket::Feed(const std::uint8_t* data, int length) {
  AssertIoThread("CServerClientSocket::Feed");
  if (Closing() || length <= 0) return;
  protocol_->OnReceived(data, length);
}

void CServerClientSocket::SetHeldBytes(std::size_t bytes) {
  // A shed or closing connection no longer counts toward the total, so its later reports are
  // ignored.
  if (Closing() || shed_.load(std::memory_order_relaxed)) return;
  const std::size_t was = held_.exchange(bytes, std::memory_order_relaxed);
  if (was == bytes) return;
  // Example: with a bound of 1000, this connection growing from 200 to 700 while others hold 400
  // gives a total of 1100; the loop below sheds the largest holder (this one, at 700) and rereads
  // a total of 400.
  std::size_t total = env_->ChangeHeld(bytes, was);
  if (bytes < was) return;
  // Only growth can take the total past the bound; the fleet is looked at
  // only then, and each look sheds one holder.
  while (total > settings_->timings.maxPendingBytes && ShedLargestHolder()) total = env_->HeldBytes();
}

bool CServerClientSocket::ShedLargestHolder() {
  // Scans every registered connection for the one holding the most bytes that is not yet shed; a
  // holder of zero bytes is never chosen, and on a tie the first found stays. False when none is
  // left, which ends the caller's loop.
  std::shared_ptr<const CServerClientSocket> largest;
  std::size_t most = 0;
  env_->Registry().ForEach([&](const CServerClientSocket& c) {
    const std::size_t held = c.held_.load(std::memory_order_relaxed);
    if (held > most && !c.shed_.load(std::memory_order_relaxed)) {
      most = held;
      largest = c.shared_from_this();
    }
  });
  if (!largest) return false;
  auto victim = std::const_pointer_cast<CServerClientSocket>(largest);
  // The exchange makes one thread the one that sheds a connection; the other returns true so its
  // caller rereads the total.
  if (victim->shed_.exchange(true, std::memory_order_relaxed)) return true;  // another thread chose it
  // The bytes leave the shared total at once, before the connection closes, so the caller's loop
  // sees the lower total.
  const std::size_t released = victim->held_.exchange(0, std::memory_order_relaxed);
  env_->ChangeHeld(0, released);
  if (auto fn = settings_->callbacks.onNotice) {
    const std::string text = "closed the connection " + std::to_string(victim->GetSocket()) + " from " +
                             victim->AddressText() + ": it held " + std::to_string(released) +
                             " bytes of unfinished frames, the most while all connections held more than " +
                             std::to_string(settings_->timings.maxPendingBytes) + " (--max-pending-bytes)";
    fn(settings_->userData, text.c_str());
  }
  // This connection is closed directly on this thread; another one through its own Post, which
  // runs the close on its thread, keeps it alive meanwhile and skips it once it is closing.
  if (victim.get() == this) {
    PostClose(WM_CLOSE_RECV_ERROR);
  } else {
    CServerClientSocket* v = victim.get();
    victim->Post([v] { v->PostClose(WM_CLOSE_RECV_ERROR); });
  }
  return true;
}

void CServerClientSocket::PauseReading(ReadPause why) {
  AssertIoThread("CServerClientSocket::PauseReading");
  // Pauses are a bit set of reasons; reading stays stopped while any reason remains.
  pauses_ |= why;
}

void CServerClientSocket::ResumeReading(ReadPause why) {
  AssertIoThread("CServerClientSocket::ResumeReading");
  if ((pauses_ & why) == 0) return;
  pauses_ &= ~static_cast<unsigned>(why);
  // Reading restarts only when the last reason clears, and not when a read is already posted or a
  // wait armed, so one read at most is pending.
  if (pauses_ != 0 || Closing() || readPosted_ || readArmed_) return;
  // Bytes may have arrived while paused (the socket does not tell again): read first.
  PostRead();
}

// ---- writing ----

bool CServerClientSocket::SendBytes(std::span<const std::string_view> parts) {
  AssertIoThread("CServerClientSocket::SendBytes");
  std::array<asio::const_buffer, kMaxParts> buffers;
  // More parts than kMaxParts are refused whole: nothing is written and the caller gets false.
  if (parts.size() > buffers.size()) return false;
  std::size_t count = 0;
  for (auto p : parts) buffers[count++] = asio::const_buffer(p.data(), p.size());
  return Write(buffers.data(), count);
}

bool CServerClientSocket::PostBytes(std::string frame) {
  if (PublicState() == ConnState::Closed) return false;
  // Room is reserved here, so the I/O thread writes every frame it was given:
  // a frame reported sent is never dropped later for want of room.
  const std::size_t size = frame.size();
  const std::size_t bound = settings_->timings.outputBound;
  std::size_t reserved = reserved_.load(std::memory_order_relaxed);
  do {
    // The check counts bytes queued and reserved, not the new frame, so a frame is accepted while
    // that sum is under the bound. Example: bound 1000, 600 queued, 300 reserved: 900 is under, a
    // 500-byte frame is taken and 800 is reserved; the next try sees 1400 and fails.
    if (outBytes_.load(std::memory_order_relaxed) + reserved >= bound) return false;
  } while (!reserved_.compare_exchange_weak(reserved, reserved + size, std::memory_order_relaxed));
  const bool posted = Gate()->Post([weak = weak_from_this(), frame = std::move(frame), size] {
    auto self = weak.lock();
    if (!self) return;
    // The reservation ends as the write runs; passing true lets Write append the frame even when
    // the output is full.
    self->reserved_.fetch_sub(size, std::memory_order_relaxed);
    asio::const_buffer buffer(frame.data(), frame.size());
    self->Write(&buffer, 1, true);
  });
  // A refused post never runs, so its reservation is released here and the caller gets false.
  if (!posted) reserved_.fetch_sub(size, std::memory_order_relaxed);
  return posted;
}

bool CServerClientSocket::Write(const asio::const_buffer* buffers, std::size_t count, bool reserved) {
  if (state_ == ConnState::Closed || (OutputFull() && !reserved)) return false;
  std::size_t written = 0;
  // A write is tried at once only when nothing is queued; otherwise the new bytes go behind the
  // older ones, keeping their order.
  if (outPending_ == 0) {
    error_code ec;
    std::array<asio::const_buffer, kMaxParts> sequence;
    for (std::size_t i = 0; i < count && i < sequence.size(); ++i) sequence[i] = buffers[i];
    written = socket_.write_some(sequence, ec);
    if (WouldBlock(ec)) {
      written = 0;
    } else if (ec) {
      // A hard write error starts the close, and nothing is queued.
      PostClose(WM_CLOSE_SEND_FAILED);
      return false;
    }
  }
  // What write_some took is skipped across the buffers in order and the rest appended. Example:
  // buffers of 10 and 20 bytes with 15 written: the first is skipped whole, the second loses 5 and
  // 15 bytes are queued.
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const char*>(buffers[i].data());
    std::size_t size = buffers[i].size();
    std::size_t skip = written < size ? written : size;
    written -= skip;
    out_.append(p + skip, size - skip);
  }
  outPending_ = out_.size() - outHead_;
  AfterOutputChange();
  if (outPending_ > 0) ArmWrite();
  return true;
}

void CServerClientSocket::ArmWrite() {
  // One write wait at a time; a closed connection arms none.
  if (writeArmed_ || state_ == ConnState::Closed) return;
  writeArmed_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_write, [weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->writeArmed_ = false;
    if (!ec) self->OnWritable();
  });
}

void CServerClientSocket::OnWritable() {
  if (state_ == ConnState::Closed) return;
  // Writes until the queue empties or the socket would block, then waits again; on an error the
  // queue is dropped and the connection closed.
  while (outPending_ > 0) {
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out_.data() + outHead_, outPending_), ec);
    if (WouldBlock(ec)) {
      ArmWrite();
      break;
    }
    if (ec) {
      std::string().swap(out_);
      outHead_ = outPending_ = 0;
      PostClose(WM_CLOSE_SEND_FAILED);
      break;
    }
    outHead_ += n;
    outPending_ -= n;
  }
  AfterOutputChange();
}

void CServerClientSocket::AfterOutputChange() {
  if (outPending_ == 0) {
    std::string().swap(out_);  // an idle connection keeps no output buffer
    outHead_ = 0;
  } else if (outHead_ > out_.size() / 2) {
    out_.erase(0, outHead_);
    outHead_ = 0;
  }
  // outBytes_ publishes the queued count for PostBytes on other threads; fullSince_ keeps when the
  // output last became full, and MonitorTick closes the connection once it stays full for the send
  // timeout.
  outBytes_.store(outPending_, std::memory_order_relaxed);
  if (!OutputFull()) {
    fullSince_ = {};
  } else if (fullSince_ == std::chrono::steady_clock::time_point{}) {
    fullSince_ = std::chrono::steady_clock::now();
  }
}

// ---- timers, idle, close ----

void CServerClientSocket::SetTimer(std::chrono::milliseconds limit, std::function<void()> fn) {
  AssertIoThread("CServerClientSocket::SetTimer");
  if (Closing()) return;
  // One timer per connection, made on first use; setting it again replaces the previous wait.
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(*io_);
  // An expiry already queued when the timer is cancelled or set again still
  // runs: it carries its generation and does nothing once that is over.
  const std::uint32_t generation = ++timerGeneration_;
  timer_->expires_after(limit);
  timer_->async_wait([weak = weak_from_this(), fn = std::move(fn), generation](const error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    // Fires only while open and only for the latest setting: a cancel or a new SetTimer raises the
    // generation, so an older expiry returns without running fn.
    if (self && !self->Closing() && self->timerGeneration_ == generation) fn();
  });
}

void CServerClientSocket::CancelTimer() {
  AssertIoThread("CServerClientSocket::CancelTimer");
  // Raising the generation also stops an expiry already queued before the cancel.
  ++timerGeneration_;
  if (timer_) timer_->cancel();
}

void CServerClientSocket::PostClose(std::uint32_t message) {
  AssertIoThread("CServerClientSocket::PostClose");
  if (state_ >= ConnState::Ending) return;  // the first reason is the one reported
  state_ = ConnState::Ending;
  Advance(ConnState::Ending);
  // The reason is kept so RetryClose can post it again while the loop's queue is full.
  pendingClose_ = message;
  RetryClose();
}

void CServerClientSocket::RetryClose() {
  if (state_ != ConnState::Ending || pendingClose_ == 0) return;
  // Posts the reason to the loop's close target with the connection id; any result but QueueFull
  // ends the retries.
  platform::PostResult r = env_->Loop().Post(env_->CloseTarget(), pendingClose_, static_cast<std::uintptr_t>(id_), 0);
  if (r != platform::PostResult::QueueFull) {
    pendingClose_ = 0;  // queued, or the server is gone
    return;
  }
  // The window thread's queue is full: try again later, without waiting here.
  if (!closeRetry_) closeRetry_ = std::make_unique<asio::steady_timer>(*io_);
  // Retries every postRetry until the post is taken; Teardown cancels this timer.
  closeRetry_->expires_after(settings_->timings.postRetry);
  closeRetry_->async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->RetryClose();
  });
}

void CServerClientSocket::MonitorTick() {
  if (Closing()) return;
  if (pauses_ != 0 || (protocol_ && protocol_->Busy())) {
    // Velmo's own time (working for the device, or not reading it), not the peer's silence.
    idleTicks_.store(0, std::memory_order_relaxed);
  } else if (idleTicks_.fetch_add(1, std::memory_order_relaxed) + 1 > IdleLimitSeconds()) {
    PostClose(WM_CLOSE_PEER);
  }
  // The output stall is checked apart from idleness, against sendTimeoutMs.
  if (fullSince_ != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - fullSince_ >= std::chrono::milliseconds(settings_->sendTimeoutMs)) {
    PostClose(WM_CLOSE_SEND_FAILED);
  }
}

void CServerClientSocket::Teardown() {
  AssertIoThread("CServerClientSocket::Teardown");
  // Closing() is true once the first Teardown ran, so a second post does nothing.
  if (Closing()) return;
  state_ = ConnState::Closing;  // the public state says so already: Close() set it
  shed_.store(true, std::memory_order_relaxed);  // what it holds no longer counts
  // What it held leaves the shared total.
  env_->ChangeHeld(0, held_.exchange(0, std::memory_order_relaxed));
  worker_.Unwatch(this);
  if (timer_) timer_->cancel();
  if (closeRetry_) closeRetry_->cancel();
  CDeviceMailbox* mailbox;
  {
    // Under the lock that Mailbox() creates under, which looks at the public
    // state: a mailbox is either seen here or created already abandoned.
    std::lock_guard<std::mutex> lock(snLock_);
    mailbox = PeekMailbox();
  }
  // Abandoning ends every wait on the mailbox.
  if (mailbox) mailbox->Abandon();
  if (!protocol_) return FinishTeardown();
  // FinishTeardown runs when the protocol reports it is done, through a strong reference that
  // keeps the connection alive until then.
  protocol_->Shutdown([self = shared_from_this()] { self->FinishTeardown(); });
}

void CServerClientSocket::FinishTeardown() {
  AssertIoThread("CServerClientSocket::FinishTeardown");
  if (state_ == ConnState::Closed) return;
  if (outPending_ > 0 && socket_.is_open()) {
    error_code ignored;  // what the socket takes now goes; the rest is dropped with the connection
    socket_.write_some(asio::buffer(out_.data() + outHead_, outPending_), ignored);
  }
  std::string().swap(out_);
  outHead_ = outPending_ = 0;
  outBytes_.store(0, std::memory_order_relaxed);
  error_code ec;
  if (socket_.is_open()) {
    socket_.close(ec);
  } else if (ownsFd_) {
    platform::CloseSocket(fd_);  // never handed to the socket (a set-up that failed early)
  }
  ownsFd_ = false;
  // Sets both states to Closed and lowers the live count once.
  MarkClosed();
}

// ---- SN and mailbox ----

void CServerClientSocket::SetSn(const char* bytes, std::size_t length) {
  // The SN is clamped to kTextField - 1 bytes and then cut at the first zero byte. Example: 20
  // bytes with a zero at index 8 give an SN of 8 bytes.
  if (length > kTextField - 1) length = kTextField - 1;
  length = strnlen(bytes, length);  // the SN ends at a zero byte
  {
    std::lock_guard<std::mutex> lock(snLock_);
    if (sn_.size() == length && std::memcmp(sn_.data(), bytes, length) == 0) return;  // the usual heartbeat
  }
  const std::string sn(bytes, length);
  // The registry records the new SN and returns the one it replaced; when that is the same SN,
  // nothing else changes.
  std::string previous = env_->Registry().ChangeSn(*this, sn);
  if (previous == sn) return;
  // The registration time goes to 0 when the SN is cleared; only a non-empty new SN publishes
  // Registered, carrying the previous SN.
  registeredAtMs_.store(sn.empty() ? 0 : NowMs(), std::memory_order_relaxed);
  if (!sn.empty()) env_->Events().Publish(DeviceEvent::Registered, *this, -1, std::move(previous));
}

// Swaps the stored SN under snLock_ and returns the one it replaced.
std::string CServerClientSocket::StoreSn(const std::string& sn) {
  std::lock_guard<std::mutex> lock(snLock_);
  std::string previous = std::move(sn_);
  sn_ = sn;
  return previous;
}

std::string CServerClientSocket::GetSn() const {
  std::lock_guard<std::mutex> lock(snLock_);
  return sn_;
}

bool CServerClientSocket::HasSn() const {
  std::lock_guard<std::mutex> lock(snLock_);
  return !sn_.empty();
}

bool CServerClientSocket::SnEquals(std::string_view sn) const {
  std::lock_guard<std::mutex> lock(snLock_);
  return sn_ == sn;
}


CDeviceMailbox::DropReport CServerClientSocket::DropReporter() {
  // Holds what outlives the connection, and the connection weakly (for its SN).
  return [env = env_, settings = settings_, weak = weak_from_this()](DropReason reason, std::size_t texts) {
    env->Counters().CommandsDropped(reason, texts);
    auto notice = settings->callbacks.onNotice;
    if (!notice) return;
    auto self = weak.lock();
    const std::string line = "Command for SN=" + EscapeLogText(self ? self->GetSn() : std::string()) +
                             " dropped: " + kDropReasonNames[static_cast<int>(reason)];
    // One notice line per dropped text, as many as the counters were given; the SN is empty once
    // the connection is gone.
    for (std::size_t i = 0; i < texts; ++i) notice(settings->userData, line.c_str());
  };
}

CDeviceMailbox& CServerClientSocket::Mailbox() {
  // The acquire load pairs with the release store below, so a mailbox seen here is fully built.
  if (CDeviceMailbox* mailbox = mailbox_.load(std::memory_order_acquire)) return *mailbox;
  std::lock_guard<std::mutex> lock(snLock_);
  // Created once under snLock_, the lock Teardown looks under, so a creation after Teardown sees
  // the Closing public state.
  if (!mailboxOwner_) {
    const ServerTimings& t = settings_->timings;
    mailboxOwner_ = std::make_shared<CDeviceMailbox>(io_, Gate(), worker_.Thread().Owner(), t.deviceWait,
                                                     SharedRing::LineLimits{t.waitingTexts, t.waitingBytes},
                                                     DropReporter());
    if (PublicState() >= ConnState::Closing) {
      // Found after it went away: every wait on it ends at once.
      mailboxOwner_->Request().Abandon();
      mailboxOwner_->Reply().Abandon();
    }
    // The pointer is published only after any abandon, and mailboxOwner_ keeps the mailbox alive
    // as long as the connection.
    mailbox_.store(mailboxOwner_.get(), std::memory_order_release);
  }
  return *mailboxOwner_;
}

}  // namespace velmo
