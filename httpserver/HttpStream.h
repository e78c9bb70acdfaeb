// CHttpStream: one HTTP connection's byte stream, plain TCP or TLS (OpenSSL
// through Asio's ssl::stream), chosen when the connection is accepted. Both
// HTTP servers read and write through it with the same code: it is an Asio
// AsyncReadStream and AsyncWriteStream whose operations go to the TLS layer
// when there is one and to the TCP stream otherwise. The time-outs are the
// TCP stream's (Tcp()): they bound the TLS handshake and records as well.
//
// Thread safety: none; the connection's thread uses it.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace velmo {

class CHttpStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // `tls`: the context of a TLS connection (kept while the connection lives:
  // a renewed certificate does not pull it away), null for plain TCP.
  CHttpStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : tcp_(std::move(socket)), context_(std::move(tls)) {
    if (context_) tls_.emplace(tcp_, *context_);
  }
  CHttpStream(const CHttpStream&) = delete;
  CHttpStream& operator=(const CHttpStream&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  boost::beast::tcp_stream& Tcp() { return tcp_; }
  bool Tls() const { return tls_.has_value(); }
  // The TLS layer (null for plain TCP): for the handshake.
  boost::asio::ssl::stream<boost::beast::tcp_stream&>* TlsLayer() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  boost::beast::tcp_stream tcp_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream&>> tls_;  // over tcp_
};

}  // namespace velmo
