/*
 * Implements the plain ring operations and SharedRing on top of them. Each SharedRing call takes
 * mutex_, changes the ring and the position counters (pushed_, left_, clearedTo_), then runs
 * CollectLocked, which first moves waiting texts into any freed room and then gathers the decided
 * waits into a local list. That list is told through Tell only after the lock is released, so a
 * waiter's OnRingDecided may call back into the ring.
 */
#include "socketserver/ByteRing.h"

#include <algorithm>

namespace velmo {

void Init(ByteRing& ring, std::uint8_t* storage, std::int32_t capacity) {
  ring.data = storage;
  ring.capacity = capacity;
  ring.readIndex = 0;
  ring.writeIndex = 0;
}

void Clear(ByteRing& ring) {
  ring.readIndex = 0;
  ring.writeIndex = 0;
}

bool IsEmpty(const ByteRing& ring) { return ring.readIndex == ring.writeIndex; }

bool IsFull(const ByteRing& ring) { return (ring.writeIndex + 1) % ring.capacity == ring.readIndex; }

bool Pop(ByteRing& ring, std::uint8_t& out) {
  if (ring.readIndex == ring.writeIndex) return false;
  out = ring.data[ring.readIndex];
  ring.readIndex = (ring.readIndex + 1) % ring.capacity;
  return true;
}

bool Push(ByteRing& ring, std::uint8_t byte) {
  std::int32_t next = (ring.writeIndex + 1) % ring.capacity;
  if (next == ring.readIndex) return false;
  ring.data[ring.writeIndex] = byte;
  ring.writeIndex = next;
  return true;
}

SharedRing::SharedRing() : SharedRing(LineLimits{}) {}

SharedRing::SharedRing(LineLimits limits) : limits_(limits) { Init(ring_, storage_, kStorageBytes); }

namespace {
// Bytes held, from the two indices; adding the capacity keeps the difference non-negative, e.g.
// read 4000, write 10 and capacity 4096 give 106.
std::uint64_t Held(const ByteRing& r) {
  return static_cast<std::uint64_t>((r.writeIndex - r.readIndex + r.capacity) % r.capacity);
}
}  // namespace

// The held bytes leave by the clear, so left_ counts them, and clearedTo_ marks that every
// position below it has left; a still-pending span starting below it lost a byte to a clear.
void SharedRing::ClearLocked() {
  left_ += Held(ring_);
  clearedTo_ = left_;
  velmo::Clear(ring_);
}

std::size_t SharedRing::RoomLocked() const {
  // One slot less than the capacity because of the free slot: an empty 4096-byte ring takes a text
  // of at most 4095 bytes, which is kMaxWhole.
  return static_cast<std::size_t>(ring_.capacity - 1) - static_cast<std::size_t>(Held(ring_));
}

void SharedRing::AdmitLocked() {
  // Stops at the first text that does not fit, even when a shorter one behind it would, so texts
  // enter in the order they came.
  while (!abandoned_ && !line_.empty() && line_.front().text.size() <= RoomLocked()) {
    Waiting& next = line_.front();
    Span span;
    span.begin = pushed_;
    for (char c : next.text) Push(ring_, static_cast<std::uint8_t>(c));  // fits: checked above
    pushed_ += next.text.size();
    span.end = pushed_;
    lineBytes_ -= next.text.size();
    waits_.push_back(Wait{span, std::move(next.waiter), next.command});
    line_.pop_front();
  }
}

void SharedRing::CollectLocked(std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>>* decided) {
  AdmitLocked();  // room a reader or a clear made goes to the texts waiting for it
  auto keep = waits_.begin();
  for (auto& w : waits_) {
    // Bytes leave in order, so counters suffice: for span [10,15), left_ 12 keeps the wait, left_
    // 15 means every byte was taken, and a clear setting clearedTo_ to 20 before that makes it
    // lost.
    const bool lost = abandoned_ || clearedTo_ > w.span.begin;
    const bool taken = !lost && left_ >= w.span.end;
    if (lost || taken) {
      // A withdrawn wait has a null waiter and is dropped without a call.
      if (w.waiter) {
        w.waiter->OnRingDeciding(taken);
        decided->emplace_back(std::move(w.waiter), taken);
      }
    } else {
      *keep++ = std::move(w);
    }
  }
  waits_.erase(keep, waits_.end());
}

void SharedRing::Tell(std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>>& decided) {
  for (auto& [waiter, taken] : decided) waiter->OnRingDecided(taken);
}

SharedRing::Span SharedRing::PushAll(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  Span span;
  std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>> decided;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    span.begin = pushed_;
    bool cleared = false;
    for (std::size_t i = 0; i < length; ++i) {
      // Full: the held bytes are discarded and the byte goes into the emptied ring, so a push
      // longer than the ring clears more than once and keeps the newest bytes.
      if (!Push(ring_, p[i])) {
        ClearLocked();
        cleared = true;
        Push(ring_, p[i]);
      }
      ++pushed_;
    }
    span.end = pushed_;
    // Without a clear no byte left the ring, so no wait can have changed.
    if (cleared) CollectLocked(&decided);
  }
  Tell(decided);
  return span;
}

SharedRing::Offer SharedRing::PushWhole(std::string text, std::shared_ptr<CRingWaiter> waiter, bool command) {
  Decided decided;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return Offer::Closed;
    if (text.size() > kMaxWhole) return Offer::NoRoom;
    // Behind every text that waits already: none overtakes another.
    if (!line_.empty() || text.size() > RoomLocked()) {
      // Subtracting the clamped line bytes keeps the unsigned arithmetic from wrapping: with the
      // 16384-byte limit and 16000 waiting, a 500-byte text exceeds the 384 left and gets NoRoom.
      if (line_.size() >= limits_.texts || text.size() > limits_.bytes - std::min(lineBytes_, limits_.bytes)) {
        return Offer::NoRoom;
      }
      lineBytes_ += text.size();
      line_.push_back(Waiting{std::move(text), std::move(waiter), command});
      return Offer::Waiting;
    }
    Span span;
    span.begin = pushed_;
    for (char c : text) Push(ring_, static_cast<std::uint8_t>(c));  // fits: checked above
    pushed_ += text.size();
    span.end = pushed_;
    waits_.push_back(Wait{span, std::move(waiter), command});
    CollectLocked(&decided);  // an empty text is taken at once
  }
  Tell(decided);
  return Offer::Queued;
}

SharedRing::Withdrawn SharedRing::Withdraw(const CRingWaiter* waiter) {
  // Declared before the lock guard, so it is destroyed after the unlock and a waiter's last
  // release never runs under the lock.
  std::shared_ptr<CRingWaiter> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->waiter.get() == waiter) {
      dropped = std::move(it->waiter);
      lineBytes_ -= it->text.size();
      line_.erase(it);
      return Withdrawn::FromLine;
    }
  }
  for (Wait& w : waits_) {
    if (w.waiter.get() == waiter) {
      dropped = std::move(w.waiter);  // the span stays: Abandon still counts it
      return Withdrawn::InRing;
    }
  }
  return Withdrawn::Decided;
}

void SharedRing::WhenTaken(const Span& span, std::shared_ptr<CRingWaiter> waiter) {
  std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>> decided;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No command flag here, so Abandon never counts this span; an already decided span is told at
    // once on this thread.
    waits_.push_back(Wait{span, std::move(waiter)});
    CollectLocked(&decided);
  }
  Tell(decided);
}

void SharedRing::CancelWait(const CRingWaiter* waiter) {
  std::shared_ptr<CRingWaiter> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = waits_.begin(); it != waits_.end(); ++it) {
    if (it->waiter.get() == waiter) {
      dropped = std::move(it->waiter);
      // Unlike Withdraw the whole entry goes, so Abandon no longer counts it.
      waits_.erase(it);
      break;
    }
  }
}

std::vector<std::uint8_t> SharedRing::PopAll() {
  std::vector<std::uint8_t> out;
  std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>> decided;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint8_t b;
    while (Pop(ring_, b)) out.push_back(b);
    // Bytes leave in order, so advancing left_ by the count keeps positions exact; the collect
    // also admits waiting texts into the freed room.
    left_ += out.size();
    CollectLocked(&decided);
  }
  Tell(decided);
  return out;
}

std::size_t SharedRing::PopInto(std::uint8_t* out, std::size_t max, bool discardRest) {
  std::size_t n = 0;
  std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>> decided;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint8_t b;
    while (n < max && Pop(ring_, b)) out[n++] = b;
    left_ += n;
    // The unread remainder leaves by a clear, so any wait covering it is decided as not taken.
    if (discardRest) ClearLocked();
    CollectLocked(&decided);
  }
  Tell(decided);
  return n;
}

void SharedRing::Clear() {
  std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>> decided;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearLocked();
    CollectLocked(&decided);
  }
  Tell(decided);
}

std::size_t SharedRing::Abandon() {
  std::vector<std::pair<std::shared_ptr<CRingWaiter>, bool>> decided;
  std::size_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!abandoned_) {
      for (const Wait& w : waits_) {
        // A command text counts when no clear discarded part of it and it was not fully taken;
        // withdrawn ones, with a null waiter, count too.
        if (w.command && clearedTo_ <= w.span.begin && left_ < w.span.end) ++lost;
      }
      for (Waiting& w : line_) {
        if (w.command) ++lost;
        if (!w.waiter) continue;
        w.waiter->OnRingDeciding(false);
        decided.emplace_back(std::move(w.waiter), false);
      }
      line_.clear();
      lineBytes_ = 0;
    }
    // Set before collecting so every remaining wait is decided as lost; a later call finds it set,
    // counts nothing and returns 0.
    abandoned_ = true;
    CollectLocked(&decided);
  }
  Tell(decided);
  return lost;
}

bool SharedRing::IsEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return velmo::IsEmpty(ring_);
}

std::size_t SharedRing::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(Held(ring_));
}

std::size_t SharedRing::Waiters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = line_.size();
  for (const Wait& w : waits_) n += w.waiter ? 1 : 0;
  return n;
}

std::size_t SharedRing::LineTexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_.size();
}

std::size_t SharedRing::LineBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lineBytes_;
}

}  // namespace velmo
