// Device registration and heartbeat (-36), device-information records (-58)
// and the device listing (-88 answered by -89). I/O thread.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/LogText.h"
#include "protocol/DeviceProtocol.h"
#include "protocol/Frame.h"
#include "socketserver/DeviceCounters.h"

namespace velmo {

bool CFileRecver::MayRegister(std::string_view sn) {
  const CDeviceAllowlistFile* file = shared_->Settings().allowlist.get();
  if (!file) return true;
  // A device that keeps its SN is looked up again only when the list changed.
  const std::uint64_t generation = file->Generation();
  if (generation == allowChecked_ && conn_.SnEquals(sn)) return true;
  std::shared_ptr<const DeviceAllowlist> list = file->Current();
  if (list && list->Allows(sn, conn_.AddressText())) {
    allowChecked_ = generation;
    return true;
  }
  refused_ = true;
  if (auto fn = conn_.Settings().callbacks.onNotice) {
    const std::string line = "OnDeviceRefused-" + std::to_string(conn_.GetSocket()) + ", SN=" + EscapeLogText(sn) + " " +
                             conn_.AddressText();
    fn(conn_.UserData(), line.c_str());
  }
  conn_.PostClose(WM_CLOSE_PEER);
  return false;
}

CFileRecver::Outcome CFileRecver::OnRegister(const std::uint8_t* payload, int length) {
  // The SN is the rest of the payload, cut to 259 bytes and at a zero byte
  // (as SetSn keeps it).
  const char* bytes = reinterpret_cast<const char*>(payload) + 3;
  std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(length - 3), CServerClientSocket::kTextField - 1);
  size = strnlen(bytes, size);
  if (!MayRegister(std::string_view(bytes, size))) return Outcome::Keep;
  conn_.SetSn(bytes, size);
  conn_.MarkHeartbeat();
  conn_.Env().Counters().Heartbeat();
  return OnHeartbeat();
}

CFileRecver::Outcome CFileRecver::OnDeviceRecord(const std::uint8_t* payload, int length) {
  constexpr int kRecordStart = 27;
  if (length > kRecordStart) {
    conn_.Mailbox().OnRecord(payload + kRecordStart, static_cast<std::size_t>(length - kRecordStart));
  }
  return Outcome::Keep;  // records get no answer
}

CFileRecver::Outcome CFileRecver::OnListDevices() {
  // A peer that does not read gets nothing, and costs nothing: the listing
  // is not even looked at. Otherwise it is the one every asker shares while
  // the fleet stays as it is (see CProtocolShared::Listing).
  if (conn_.OutputFull()) return Outcome::Keep;
  std::shared_ptr<const std::string> listing = shared_->Listing(conn_.Env().Registry());
  SendFrame(conn_, {*listing});  // a listing that cannot be sent is dropped
  return Outcome::Keep;
}

}  // namespace velmo
