// The fleet's mutual TLS between nodes: this node's certificate and key and
// the fleet's CA, as the two contexts the cluster port (server) and the
// forwarder (client) use, and the check that a peer's certificate names the
// node id the registry gives for its address.
//
// A node's certificate names its id in its subject alternative names, as
// the URI "velmo-node:<id>" or as a DNS name equal to the id; it is signed
// by the fleet's CA (--cluster-ca), which is the only CA either side trusts.
// The server context asks every client for a certificate and refuses a
// client without one the CA signed; the client context refuses a server the
// CA did not sign, and the forwarder checks the name with PeerNamesNode
// before it writes a byte.
//
// Thread safety: Load on one thread at a time (the owner's: the program at
// start and on SIGHUP); Server and Client from any thread. A context handed
// out stays usable by those who hold it after a reload.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_st SSL;

namespace velmo {

class CClusterTls {
 public:
  // Loads `certFile` (PEM chain), `keyFile` (PEM key, not encrypted) and
  // `caFile` (PEM CA certificates) into new server and client contexts (TLS
  // 1.2 and 1.3) and makes them the current ones. Returns false with a
  // one-line `error` naming the file and why; the contexts loaded before stay.
  bool Load(const std::string& certFile, const std::string& keyFile, const std::string& caFile, std::string* error);

  // The current contexts (null before a successful Load).
  std::shared_ptr<boost::asio::ssl::context> Server() const;
  std::shared_ptr<boost::asio::ssl::context> Client() const;

  // TLS handshakes completed with the contexts this loaded (those of every
  // Load, reloads included), as the server (on the cluster port) and as the
  // client (the forwarder). Any thread.
  std::uint64_t Handshakes(bool asServer) const;

  // The counts behind Handshakes: shared with the contexts, which may
  // outlive this. Any thread.
  struct HandshakeCounts {
    std::atomic<std::uint64_t> done[2] = {0, 0};  // [0] as the client, [1] as the server
  };

 private:
  const std::shared_ptr<HandshakeCounts> counts_ = std::make_shared<HandshakeCounts>();
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> server_;  // guarded by mutex_
  std::shared_ptr<boost::asio::ssl::context> client_;  // guarded by mutex_
};

// True when the handshake of `ssl` is done, its peer's certificate chain was
// verified, and the peer's certificate names `nodeId`: a subject alternative
// name "URI:velmo-node:<nodeId>" (exactly) or "DNS:<nodeId>" (ASCII case
// ignored). False for anything else, an empty `nodeId` included.
bool PeerNamesNode(SSL* ssl, const std::string& nodeId);
// True when the first certificate in the PEM file `certFile` names `nodeId`
// in the same way; false when it does not, or cannot be read.
bool CertificateNamesNode(const std::string& certFile, const std::string& nodeId);

}  // namespace velmo
