/*
 * Builds a server TLS context from a PEM certificate chain and private key, refusing anything
 * below TLS 1.2 and any renegotiation a client starts. Each file is first opened with an ifstream,
 * so a missing or unreadable file is reported with the system's reason before OpenSSL parses it.
 * The chain and key are then loaded and checked against each other, and any failure returns null
 * with a one-line error naming the file.
 */
#include "httpserver/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace velmo {

namespace ssl = boost::asio::ssl;

namespace {

// "not a usable PEM <what>", with OpenSSL's reason ("no start line") when it gives one.
std::string NotUsable(const boost::system::error_code& ec, const char* what) {
  std::string reason = ec ? ec.message() : "";
  // Empties OpenSSL's per-thread error queue once the reason is read, so a later TLS call on this
  // thread does not find this failure still queued.
  ERR_clear_error();
  return std::string("not a usable PEM ") + what + (reason.empty() ? "" : " (" + reason + ")");
}

// "" when `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  std::ifstream in(path);
  return in ? "" : std::strerror(errno);
}

}  // namespace

std::shared_ptr<ssl::context> LoadServerTls(const std::string& certFile, const std::string& keyFile,
                                            std::string* error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // TLS 1.2 and 1.3 only; no renegotiation a client could start.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  // Sets the same floor directly on the OpenSSL context, in addition to the Asio option bits
  // above.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (std::string why = Unreadable(certFile); !why.empty()) {
    *error = "certificate " + certFile + ": " + why;
    return nullptr;
  }
  if (std::string why = Unreadable(keyFile); !why.empty()) {
    *error = "private key " + keyFile + ": " + why;
    return nullptr;
  }
  context->use_certificate_chain_file(certFile, ec);
  if (ec) {
    *error = "certificate " + certFile + ": " + NotUsable(ec, "certificate");
    return nullptr;
  }
  context->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) {
    *error = "private key " + keyFile + ": " + NotUsable(ec, "private key");
    return nullptr;
  }
  // Runs only after both files loaded: it returns 1 only when the loaded key belongs to the loaded
  // certificate.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    ERR_clear_error();
    *error = "certificate " + certFile + " does not match the private key " + keyFile;
    return nullptr;
  }
  return context;
}

}  // namespace velmo
