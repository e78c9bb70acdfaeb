/*
 * Turns device events into SQL jobs on the inventory store. Each Record function copies its
 * arguments into a lambda that CInventoryStore::Write queues, and the lambda runs its statements
 * on the sqlite3 handle the store passes it. A registration or a disconnection updates the
 * device's row and appends history rows. Forget goes through WriteDurable and reports back through
 * the given home. Inside a job, a failed statement ends the job, and its later statements do not
 * run.
 */
#include "inventory/DeviceRecords.h"

#include "inventory/Sql.h"

namespace velmo::inventory {

namespace {

// The SQL of one registration: the device's row and its history rows.
void WriteRegistered(sqlite3* db, const std::string& sn, const std::string& address, const std::string& node,
                     std::int64_t connectedAtMs, std::int64_t atMs) {
  // ?2 fills both first_seen and last_seen for a new SN. On a repeat, first_seen is kept,
  // last_seen never moves back, and online grows by one per connection holding the SN, so a second
  // registration makes it 2.
  CStatement device(db,
                    "INSERT INTO devices(sn, first_seen, last_seen, last_address, online, last_reason, node,"
                    " connections, commands, connected_at) VALUES(?1, ?2, ?2, ?3, 1, NULL, ?4, 1, 0, ?5)"
                    " ON CONFLICT(sn) DO UPDATE SET last_seen=max(last_seen, excluded.last_seen),"
                    " last_address=excluded.last_address, online=online+1, last_reason=NULL, node=excluded.node,"
                    " connections=connections+1, connected_at=excluded.connected_at");
  device.Blob(1, sn).Int(2, atMs).Text(3, address).Text(4, node).Int(5, connectedAtMs);
  if (!device.Run()) return;
  CStatement history(db, "INSERT INTO history(sn, at, kind, address, node, reason) VALUES(?1, ?2, ?3, ?4, ?5, NULL)");
  // Two history rows: "connected" at the accept time, then "registered" at the registration time,
  // reusing the prepared insert after Reset.
  history.Blob(1, sn).Int(2, connectedAtMs).Text(3, "connected").Text(4, address).Text(5, node);
  if (!history.Run()) return;
  history.Reset();
  history.Blob(1, sn).Int(2, atMs).Text(3, "registered").Text(4, address).Text(5, node);
  history.Run();
}

void WriteDisconnected(sqlite3* db, const std::string& sn, const std::string& address, const std::string& node,
                       std::int64_t atMs, std::int64_t lastSeenMs, const std::string& reason) {
  // The right-hand sides read the row as it was: the reason is set when the
  // last connection holding the SN went.
  CStatement device(db,
                    "UPDATE devices SET online=max(online-1, 0), last_seen=max(last_seen, ?2),"
                    " last_reason=CASE WHEN online<=1 THEN ?3 ELSE last_reason END,"
                    " connected_at=CASE WHEN online<=1 THEN NULL ELSE connected_at END WHERE sn=?1");
  // With online 2, a disconnection leaves 1 and keeps last_reason and connected_at. With online 1,
  // it leaves 0, sets the reason and clears connected_at. Online never drops below 0, and a
  // lastSeenMs of 0 leaves last_seen unchanged through max.
  device.Blob(1, sn).Int(2, lastSeenMs).Text(3, reason);
  if (!device.Run()) return;
  if (sqlite3_changes(db) == 0) return;  // never recorded: nothing to say it left
  CStatement history(db, "INSERT INTO history(sn, at, kind, address, node, reason) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  history.Blob(1, sn).Int(2, atMs).Text(3, "disconnected").Text(4, address).Text(5, node).Text(6, reason);
  history.Run();
}

}  // namespace

std::string ReasonText(int reason) {
  switch (reason) {
    case 0: return "peer";
    case 1: return "send_failed";
    case 2: return "receive_failed";
    case 3: return "operator";
    // Any other code gets a generated text: 7 gives "reason_7".
    default: return "reason_" + std::to_string(reason);
  }
}

bool RecordRegistered(CInventoryStore& store, const std::string& sn, const std::string& previousSn,
                      const std::string& address, std::int64_t connectedAtMs, std::int64_t atMs) {
  if (sn.empty()) return false;
  // The size handed to Write: the lengths of the strings the job copies (the SN and address each
  // appear in two rows) plus a fixed margin.
  const std::size_t bytes = 2 * sn.size() + previousSn.size() + 2 * address.size() + 256;
  return store.Write(bytes, [sn, previousSn, address, node = store.Node(), connectedAtMs, atMs](sqlite3* db) {
    // The old SN is released first, using the registration time for both the leave and its
    // last_seen, and the node captured when the job was queued.
    if (!previousSn.empty()) WriteDisconnected(db, previousSn, address, node, atMs, atMs, "sn_changed");
    WriteRegistered(db, sn, address, node, connectedAtMs, atMs);
  });
}

bool RecordDisconnected(CInventoryStore& store, const std::string& sn, const std::string& address,
                        std::int64_t atMs, std::int64_t lastSeenMs, const std::string& reason) {
  if (sn.empty()) return false;
  const std::size_t bytes = sn.size() + address.size() + reason.size() + 128;
  return store.Write(bytes, [sn, address, node = store.Node(), atMs, lastSeenMs, reason](sqlite3* db) {
    WriteDisconnected(db, sn, address, node, atMs, lastSeenMs, reason);
  });
}

bool RecordLastSeen(CInventoryStore& store, std::vector<std::pair<std::string, std::int64_t>> seen) {
  if (seen.empty()) return true;
  std::size_t bytes = 0;
  for (const auto& s : seen) bytes += s.first.size() + 48;
  return store.Write(bytes, [seen = std::move(seen)](sqlite3* db) {
    // The WHERE clause makes an older or equal time a no-op; the first failing update skips the
    // remaining pairs.
    CStatement update(db, "UPDATE devices SET last_seen=?2 WHERE sn=?1 AND last_seen<?2");
    for (const auto& [sn, ms] : seen) {
      update.Reset();
      update.Blob(1, sn).Int(2, ms);
      if (!update.Run()) return;
    }
  });
}

void Forget(CInventoryStore& store, const std::string& sn, platform::GatePtr home,
            std::function<void(ForgetResult)> done) {
  // Shared by the job and the completion. It starts as Failed, so a job that stops early reports
  // Failed.
  auto result = std::make_shared<ForgetResult>(ForgetResult::Failed);
  store.WriteDurable(
      sn.size() + 64,
      [sn, result](sqlite3* db) {
        CStatement find(db, "SELECT online FROM devices WHERE sn=?1");
        find.Blob(1, sn);
        if (!find.Next()) {
          // No row from a query that did not fail means the SN is unknown; a failed query leaves
          // the result Failed.
          if (!find.Failed()) *result = ForgetResult::Unknown;
          return;
        }
        // A device with any connection on this node is kept, and nothing is deleted.
        if (find.ColInt(0) > 0) {
          *result = ForgetResult::Online;
          return;
        }
        static const char* const kDeletes[] = {"DELETE FROM devices WHERE sn=?1", "DELETE FROM history WHERE sn=?1",
                                               "DELETE FROM commands WHERE sn=?1"};
        // Deletes the device row, then its history, then its commands. A failed delete ends the
        // job with the result still Failed.
        for (const char* sql : kDeletes) {
          CStatement del(db, sql);
          del.Blob(1, sn);
          if (!del.Run()) return;
        }
        *result = ForgetResult::Forgotten;
      },
      home,
      [result, done = std::move(done)](bool ok) { done(ok ? *result : ForgetResult::Failed); });
}

}  // namespace velmo::inventory
