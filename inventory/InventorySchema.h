// The inventory's schema, in one place. All times are ms since the epoch,
// UTC (INTEGER); SNs and command texts are the device's GBK bytes (BLOB).
//
//   devices   one row for every SN that ever registered: first and last seen
//             (its last frame), last address, online now, the reason of its
//             last disconnection, counts of connections and commands
//   history   connected / registered / disconnected rows, with address, node
//             and reason
//   commands  every command from every source with its outcome
//
// The version lives in PRAGMA user_version; a file of a later version is
// refused (not rewritten).
//
// Thread safety: the functions use only the connection they are given.
#pragma once

#include <sqlite3.h>

#include <string>

namespace velmo::inventory {

inline constexpr int kSchemaVersion = 1;

// Creates the tables and indexes that are missing and sets the version.
// Returns false with `*error` set (sqlite3_errmsg, or why the version is
// refused) when it cannot.
bool CreateSchema(sqlite3* db, std::string* error);

// The devices recorded online by an earlier run become offline with reason
// "restart", their last_seen kept; a "disconnected" history row at their last
// frame is added for each. Returns the number of devices, or -1 with
// `*error` set.
long long MarkRestart(sqlite3* db, const std::string& node, std::string* error);

}  // namespace velmo::inventory
