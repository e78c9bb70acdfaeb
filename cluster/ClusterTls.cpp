/*
 * Builds the two OpenSSL contexts of the fleet's mutual TLS from one certificate, key and CA file,
 * and checks that a certificate names a given node id. Load builds and checks both contexts in
 * full before swapping them in under mutex_, so a failed load leaves the current pair in place.
 * Each context that is loaded gets its own heap copy of a shared_ptr to counts_ in an ex-data
 * slot, and an info callback bumps those counts when a handshake finishes. The slot's free
 * function drops that copy with the context, so the counts span reloads and can outlive the
 * CClusterTls.
 */
#include "cluster/ClusterTls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "httpserver/TlsContext.h"

namespace velmo {

namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view kUriPrefix = "velmo-node:";

using Counts = CClusterTls::HandshakeCounts;

// A context's ex-data slot holding a std::shared_ptr<Counts>, freed with the
// context, so the counts live as long as the last context that adds to them.
void FreeCounts(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<Counts>*>(data);
}
int CountsIndex() {
  // The slot index is allocated once, on first use, and every context shares it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCounts);
  return index;
}

// The contexts' info callback: counts the handshakes done in the counts of
// the context's owner.
void CountHandshake(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  auto* counts = static_cast<std::shared_ptr<Counts>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CountsIndex()));
  // Contexts without the slot are ignored. Server handshakes count in done[1] and client
  // handshakes in done[0].
  if (counts) ++(*counts)->done[SSL_is_server(const_cast<SSL*>(ssl)) ? 1 : 0];
}

// Counts the handshakes of `context` in `counts`.
void CountInto(ssl::context& context, const std::shared_ptr<Counts>& counts) {
  SSL_CTX* native = context.native_handle();
  // The callback is installed only when the slot was set, so it only runs on contexts that carry
  // counts.
  if (SSL_CTX_set_ex_data(native, CountsIndex(), new std::shared_ptr<Counts>(counts)) == 1) {
    SSL_CTX_set_info_callback(native, CountHandshake);
  }
}

// "" when `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  std::ifstream in(path);
  // The file is opened first so that a missing or unreadable file reports the system's reason.
  return in ? "" : std::strerror(errno);
}

// Loads the fleet's CA into `context` as the only trusted issuer.
bool TrustCa(ssl::context& context, const std::string& caFile, std::string* error) {
  if (std::string why = Unreadable(caFile); !why.empty()) {
    *error = "CA " + caFile + ": " + why;
    return false;
  }
  boost::system::error_code ec;
  context.load_verify_file(caFile, ec);
  if (ec) {
    // Clears OpenSSL's error queue so that this failure does not surface again in a later call on
    // the same thread.
    ERR_clear_error();
    *error = "CA " + caFile + ": not a usable PEM certificate (" + ec.message() + ")";
    return false;
  }
  return true;
}

bool AsciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::shared_ptr<ssl::context> ClientContext(const std::string& certFile, const std::string& keyFile,
                                           const std::string& caFile, std::string* error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // Protocols below TLS 1.2 and renegotiation are refused on the client side.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  // The server context has read both files already: what fails here is rare.
  context->use_certificate_chain_file(certFile, ec);
  if (!ec) context->use_private_key_file(keyFile, ssl::context::pem, ec);
  // This also fails when the key does not match the certificate.
  if (ec || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    *error = "certificate " + certFile + " or key " + keyFile + " cannot be used by a client";
    return nullptr;
  }
  if (!TrustCa(*context, caFile, error)) return nullptr;
  // Only peer verification is set here: the server's chain must lead to the fleet's CA, and its
  // name is checked separately through PeerNamesNode.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

bool CClusterTls::Load(const std::string& certFile, const std::string& keyFile, const std::string& caFile,
                       std::string* error) {
  std::shared_ptr<ssl::context> server = LoadServerTls(certFile, keyFile, error);
  if (!server) return false;
  if (!TrustCa(*server, caFile, error)) return false;
  // Every client shows a certificate the CA signed, or the handshake fails.
  server->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // OpenSSL needs a session id context on a server that verifies client certificates, or session
  // resumption fails. The terminating zero is left out of its length.
  static const unsigned char kSessionContext[] = "velmo-cluster";
  SSL_CTX_set_session_id_context(server->native_handle(), kSessionContext, sizeof kSessionContext - 1);
  std::shared_ptr<ssl::context> client = ClientContext(certFile, keyFile, caFile, error);
  if (!client) return false;
  // Counts are attached only after both contexts are built, so a failed Load attaches none.
  CountInto(*server, counts_);
  CountInto(*client, counts_);
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = std::move(server);
  client_ = std::move(client);
  return true;
}

std::shared_ptr<ssl::context> CClusterTls::Server() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_;
}

std::uint64_t CClusterTls::Handshakes(bool asServer) const { return counts_->done[asServer ? 1 : 0].load(); }

std::shared_ptr<ssl::context> CClusterTls::Client() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

namespace {

// True when `certificate` names `nodeId` in its subject alternative names.
bool NamesNode(X509* certificate, const std::string& nodeId) {
  if (!certificate || nodeId.empty()) return false;
  bool named = false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  const int count = names ? sk_GENERAL_NAME_num(names) : 0;
  // The loop stops at the first matching name. Names that are neither URI nor DNS, such as IP
  // addresses, are passed over.
  for (int i = 0; i < count && !named; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI && name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->type == GEN_URI ? name->d.uniformResourceIdentifier : name->d.dNSName;
    const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                 static_cast<std::size_t>(ASN1_STRING_length(text)));
    if (name->type == GEN_URI) {
      // The URI must be the prefix followed by exactly the id, with case kept and nothing after.
      named = value.size() == kUriPrefix.size() + nodeId.size() && value.substr(0, kUriPrefix.size()) == kUriPrefix &&
              value.substr(kUriPrefix.size()) == nodeId;
    } else {
      // A DNS name must equal the whole id with ASCII case ignored; a wildcard pattern is compared
      // as plain text.
      named = AsciiIEquals(value, nodeId);
    }
  }
  GENERAL_NAMES_free(names);
  return named;
}

}  // namespace

bool PeerNamesNode(SSL* ssl, const std::string& nodeId) {
  // A chain that failed verification never passes, whatever names the certificate carries.
  if (!ssl || SSL_get_verify_result(ssl) != X509_V_OK) return false;
  // SSL_get1_peer_certificate returns a referenced certificate or null, which is why X509_free
  // follows the check.
  X509* peer = SSL_get1_peer_certificate(ssl);
  const bool named = NamesNode(peer, nodeId);
  X509_free(peer);
  return named;
}

bool CertificateNamesNode(const std::string& certFile, const std::string& nodeId) {
  FILE* file = std::fopen(certFile.c_str(), "r");
  if (!file) return false;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // A file that is not PEM leaves an error queued in OpenSSL. It is cleared here, and the null
  // certificate then makes NamesNode return false.
  ERR_clear_error();
  const bool named = NamesNode(certificate, nodeId);
  X509_free(certificate);
  return named;
}

}  // namespace velmo
