// The TLS context of a server port: a certificate chain and its private key
// from PEM files, TLS 1.2 and 1.3 only (OpenSSL through Asio's ssl::context).
//
// Thread safety: LoadServerTls may run on any thread; a context it returned
// is shared read-only by the connections that use it.
#pragma once

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace velmo {

// Loads `certFile` (PEM: the certificate, then any intermediates) and
// `keyFile` (PEM private key, not encrypted) into a server context. Returns
// null with a one-line `error` ("certificate /etc/velmo/cert.pem: No such
// file or directory", "...: not a usable PEM certificate (no start line)",
// "... does not match the private key ...") when either cannot be used.
std::shared_ptr<boost::asio::ssl::context> LoadServerTls(const std::string& certFile, const std::string& keyFile,
                                                         std::string* error);

}  // namespace velmo
