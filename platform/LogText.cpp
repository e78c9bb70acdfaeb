/*
 * Escapes the control bytes of log text, which are those below 0x20 and 0x7F. NeedsLogEscape only
 * tests for such a byte. AppendEscapedLogText copies runs of other bytes whole and writes one
 * escape per control byte, and EscapeLogText wraps that in a new string.
 */
#include "platform/LogText.h"

namespace velmo {

namespace {
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
}  // namespace

bool NeedsLogEscape(std::string_view text) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void AppendEscapedLogText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c)) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // Example: byte 0x1B is written as \x1B, from kHex[0x1B >> 4] and kHex[0x1B & 0x0F].
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.substr(plain));
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedLogText(out, text);
  return out;
}

}  // namespace velmo
