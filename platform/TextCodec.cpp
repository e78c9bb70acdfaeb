/*
 * Converts text between GBK and UTF-8 through iconv, and percent-encodes bytes for URLs. Convert
 * returns all-ASCII input unchanged and grows its output buffer as iconv asks. On a byte iconv
 * cannot convert, it writes a replacement and steps one byte on, so a bad byte costs one
 * replacement rather than the rest of the text.
 */
#include "platform/TextCodec.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

namespace velmo {

namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Converts with iconv; on an invalid or incomplete sequence writes `replacement`
// and skips one input byte.
std::string Convert(const char* to, const char* from, std::string_view in, std::string_view replacement) {
  if (IsAscii(in)) return std::string(in);
  iconv_t cd = iconv_open(to, from);
  // When the conversion cannot be opened, the input comes back unconverted.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  while (srcLeft > 0) {
    std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    if (rc != static_cast<std::size_t>(-1)) break;
    // E2BIG means the output is full. The buffer is doubled and dst is rebuilt from the count of
    // bytes already written, since resize may move the data.
    if (errno == E2BIG) {
      std::size_t used = out.size() - dstLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dstLeft = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: replace one byte and go on.
    if (dstLeft < replacement.size()) {
      std::size_t used = out.size() - dstLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dstLeft = out.size() - used;
    }
    std::copy(replacement.begin(), replacement.end(), dst);
    dst += replacement.size();
    dstLeft -= replacement.size();
    ++src;
    --srcLeft;
    // Resets iconv's shift state after the skipped byte so the next call starts afresh.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(out.size() - dstLeft);
  iconv_close(cd);
  return out;
}

}  // namespace

// The replacement is U+FFFD encoded in UTF-8.
std::string GbkToUtf8(std::string_view gbk) { return Convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD"); }

std::string Utf8ToGbkText(std::string_view utf8) { return Convert("GBK", "UTF-8", utf8, "?"); }

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace velmo
