/*
 * Fans device events, log lines and a once-a-second stats snapshot out to every open admin event
 * stream. The device subscription and the log tap exist only while at least one stream is open:
 * Add creates them for the first stream, and Remove drops them with the last. Wherever both locks
 * are held, subscriptionLock_ is taken before streamsLock_; subscriptionLock_ guards the
 * subscription, the tap and the ticking flag, and streamsLock_ guards the stream map that
 * Broadcast walks.
 */
#include "admin/EventStreams.h"

#include <nlohmann/json.hpp>

#include "admin/AdminRoutes.h"
#include "platform/EventLog.h"
#include "platform/TextCodec.h"
#include "socketserver/DeviceEvents.h"

namespace velmo {

CEventStreams::CEventStreams(CAdminServer& server, CEventLog& log, CDeviceEvents& events,
                             std::function<std::string()> stats)
    : server_(server), log_(log), events_(events), stats_(std::move(stats)) {}

CEventStreams::~CEventStreams() {
  std::lock_guard<std::mutex> lock(subscriptionLock_);
  if (deviceSubscription_ != 0) events_.Unsubscribe(deviceSubscription_);
  if (logTap_ != 0) log_.RemoveTap(logTap_);
}

void CEventStreams::Add(const std::shared_ptr<CAdminStream>& stream) {
  server_.Owner().Check("CEventStreams::Add");
  // A new stream gets a stats snapshot at once instead of waiting for the next tick.
  stream->Push("stats", stats_());
  std::uint64_t id;
  bool startTicking = false;
  {
    std::lock_guard<std::mutex> lock(subscriptionLock_);
    id = nextId_++;
    {
      std::lock_guard<std::mutex> streams(streamsLock_);
      streams_[id] = stream;
    }
    if (deviceSubscription_ == 0) {
      // `this` stays valid in both: they are removed, and wait for a call
      // under way, before this object goes.
      deviceSubscription_ = events_.Subscribe(
          [this](const DeviceEvent& e) {
            Broadcast(e.kind == DeviceEvent::Command ? "command" : "device", DeviceEventText(e));
          });
      logTap_ = log_.AddTap([this](const std::string& line) {
        Broadcast("log", nlohmann::json{{"line", GbkToUtf8(line)}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace));
      });
    }
    // Only one tick chain runs at a time. A later Add finds ticking_ set and schedules nothing;
    // Tick clears the flag when it finds no streams.
    startTicking = !ticking_;
    ticking_ = true;
  }
  if (startTicking) {
    // The timer holds only a weak pointer, so a tick that fires after this object is gone does
    // nothing.
    server_.After(std::chrono::seconds(1), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Tick();
    });
  }
  // Closing the stream removes it by the id taken above.
  stream->SetOnClose([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->Remove(id);
  });
}

void CEventStreams::Remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(subscriptionLock_);
  bool empty;
  {
    std::lock_guard<std::mutex> streams(streamsLock_);
    streams_.erase(id);
    empty = streams_.empty();
  }
  // The subscription and tap are dropped only when the last stream leaves; a non-empty map or an
  // already dropped subscription leaves them as they are.
  if (!empty || deviceSubscription_ == 0) return;
  events_.Unsubscribe(deviceSubscription_);
  log_.RemoveTap(logTap_);
  deviceSubscription_ = logTap_ = 0;
}

void CEventStreams::Broadcast(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(streamsLock_);
  for (auto& [id, stream] : streams_) stream->Push(name, data);
}

void CEventStreams::Tick() {
  {
    std::lock_guard<std::mutex> lock(subscriptionLock_);
    std::lock_guard<std::mutex> streams(streamsLock_);
    // The empty check and the clearing of ticking_ happen under subscriptionLock_, like Add's
    // insert and flag test. A concurrent Add therefore either lands before the check and keeps the
    // chain going, or sees ticking_ false and starts a new chain.
    if (streams_.empty()) {
      ticking_ = false;
      return;
    }
  }
  Broadcast("stats", stats_());
  server_.After(std::chrono::seconds(1), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Tick();
  });
}

}  // namespace velmo
