/*
 * Parses the allowlist text into SN entries, each with its address ranges, and answers whether an
 * SN may register from an address. ParseDeviceAllowlist splits each line into blank-separated
 * fields, checks the SN and turns away duplicates, and hands every further field to
 * ParseAllowRange, which reads the address part with ReadAddress. Allows looks the SN up, reads
 * the peer's address with the same ReadAddress and tests it against each range with Contains.
 */
#include "socketserver/DeviceAllowlist.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace velmo {

namespace {

// '\r' counts as blank, so lines ending in CRLF read like LF lines.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A peer's text shown in an error: printable ASCII as it is, other bytes as \xNN.
std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text.substr(0, 64)) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (text.size() > 64) out += "...";
  return out;
}

// The address of `text`, IPv4-mapped IPv6 read as IPv4.
bool ReadAddress(std::string_view text, DeviceAllowlist::Range* range) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  range->bytes = {};
  range->v6 = a.is_v6();
  if (range->v6) {
    if (a.to_v6().scope_id() != 0) return false;  // "fe80::1%eth0": no zone in a list
    range->bytes = a.to_v6().to_bytes();
    range->prefix = 128;
  } else {
    const auto v4 = a.to_v4().to_bytes();
    for (std::size_t i = 0; i < v4.size(); ++i) range->bytes[i] = v4[i];
    range->prefix = 32;
  }
  return true;
}

bool Contains(const DeviceAllowlist::Range& range, const DeviceAllowlist::Range& address) {
  if (range.v6 != address.v6) return false;
  int bits = range.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((range.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool ParseAllowRange(std::string_view text, DeviceAllowlist::Range* range) {
  const std::size_t slash = text.find('/');
  DeviceAllowlist::Range r;
  if (!ReadAddress(text.substr(0, slash), &r)) return false;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // An IPv4 range written as IPv6 ("::ffff:10.0.0.0/104") counts its bits
    // from the start of the IPv6 address; it must lie inside ::ffff:0:0/96.
    const bool mapped = !r.v6 && text.substr(0, slash).find(':') != std::string_view::npos;
    int prefix = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits.size() > 3 ||
        prefix < (mapped ? 96 : 0) || prefix > (mapped ? 128 : r.prefix)) {
      return false;
    }
    r.prefix = mapped ? prefix - 96 : prefix;
  }
  *range = r;
  return true;
}

bool ParseDeviceAllowlist(std::string_view text, DeviceAllowlist* list, std::string* error) {
  DeviceAllowlist parsed;
  std::unordered_map<std::string_view, std::size_t> firstLine;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A final line without a line feed is still read, and a trailing line feed adds no empty line.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const std::string where = "line " + std::to_string(lineNumber) + ": ";

    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      // '#' starts a comment only at the start of a field, so "ab#c" stays one field.
      if (i == line.size() || line[i] == '#') break;  // the rest is a comment
      const std::size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      fields.push_back(line.substr(start, i - start));
    }
    if (fields.empty()) continue;

    const std::string_view sn = fields.front();
    if (sn.size() > DeviceAllowlist::kMaxSn) {
      *error = where + "the SN is longer than 259 bytes";
      return false;
    }
    for (unsigned char c : sn) {
      if (c < 0x20 || c == 0x7F) {
        *error = where + "the SN '" + Shown(sn) + "' holds a control byte";
        return false;
      }
    }
    // A repeated SN fails the whole text; a later line never replaces an earlier line's ranges.
    if (auto it = firstLine.find(sn); it != firstLine.end()) {
      *error = where + "the SN '" + Shown(sn) + "' is listed already on line " + std::to_string(it->second);
      return false;
    }
    std::vector<DeviceAllowlist::Range> ranges;
    for (std::size_t f = 1; f < fields.size(); ++f) {
      DeviceAllowlist::Range r;
      if (!ParseAllowRange(fields[f], &r)) {
        *error = where + "'" + Shown(fields[f]) + "' is not an address or a CIDR range";
        return false;
      }
      ranges.push_back(r);
    }
    auto entry = parsed.entries_.emplace(std::string(sn), std::move(ranges)).first;
    firstLine.emplace(entry->first, lineNumber);  // a view of the list's own key
  }
  *list = std::move(parsed);
  return true;
}

const std::vector<DeviceAllowlist::Range>* DeviceAllowlist::Find(std::string_view sn) const {
  auto it = entries_.find(sn);
  return it == entries_.end() ? nullptr : &it->second;
}

bool DeviceAllowlist::Allows(std::string_view sn, std::string_view address) const {
  const std::vector<Range>* ranges = Find(sn);
  // An unlisted SN is refused; a listed SN with no ranges is allowed from any address, even one
  // that does not parse.
  if (!ranges) return false;
  if (ranges->empty()) return true;
  Range peer;
  if (!ReadAddress(address, &peer)) return false;
  for (const Range& r : *ranges) {
    if (Contains(r, peer)) return true;
  }
  return false;
}

}  // namespace velmo
