// The device allowlist: which SNs may register, and from which addresses.
//
//   # a comment (from "#" at the start of a line or after white space)
//   202300000000000000000001                        any address
//   202300000000000000000002  10.0.0.7 10.1.0.0/16  these only
//   202300000000000000000003  ::1 fd00::/8          IPv6 as well
//
// One SN a line (as the device sends it in -36: 1-259 bytes without white
// space), optionally followed by addresses or CIDR ranges (IPv4 and IPv6,
// separated by blanks or tabs); blank lines are ignored. An IPv4 address
// written as IPv6 (::ffff:a.b.c.d) is the IPv4 address.
//
// Parsing is a pure function: no I/O, no state; a bad line fails the whole
// text with its line number, so a list is either all there or not at all.
//
// Thread safety: a parsed list is immutable; share it freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmo {

class DeviceAllowlist {
 public:
  static constexpr std::size_t kMaxSn = 259;  // the longest SN a connection keeps

  // An address or a range: the first `prefix` bits of `bytes` (IPv4 in the
  // first four bytes).
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;
    bool operator==(const Range&) const = default;
  };

  // True when `sn` is listed and `address` (the device's address as Velmo
  // shows it: dotted IPv4, or IPv6 text) is one of its addresses or ranges,
  // or it lists none. An address that does not read as one matches no range.
  bool Allows(std::string_view sn, std::string_view address) const;

  std::size_t Size() const { return entries_.size(); }
  // The ranges listed for `sn` (empty: any address); null when not listed.
  const std::vector<Range>* Find(std::string_view sn) const;

 private:
  friend bool ParseDeviceAllowlist(std::string_view, DeviceAllowlist*, std::string*);
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<Range>, Hash, std::equal_to<>> entries_;
};

// Reads an allowlist from `text`. Returns true and fills `list`; or false,
// leaving `list` alone, with `error` naming the line and what is wrong with
// it ("line 3: '10.0.0.300' is not an address or a CIDR range").
bool ParseDeviceAllowlist(std::string_view text, DeviceAllowlist* list, std::string* error);

// Reads "a.b.c.d", an IPv6 address, or either with "/prefix". False when it
// is neither.
bool ParseAllowRange(std::string_view text, DeviceAllowlist::Range* range);

}  // namespace velmo
