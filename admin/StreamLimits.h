// The management port's event streams: how many may be open, and how much
// one stream's queue may hold. A plain value, set before the server starts.
#pragma once

#include <cstddef>

namespace velmo {

struct AdminStreamLimits {
  // Streams open at once, and from one client address. A quarter of the
  // management port's connection cap in all, so requests always find room
  // while every stream is taken; per address, so one client cannot take them all.
  std::size_t maxStreams = 256;
  std::size_t maxStreamsPerClient = 16;
  // One stream's events not yet taken by its socket, in events and in bytes
  // of their text: a client that never reads costs at most this.
  std::size_t maxQueuedEvents = 1000;
  std::size_t maxQueuedBytes = 1024 * 1024;
};

}  // namespace velmo
