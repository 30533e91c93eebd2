// The byte stream a connection is served over: TLS over TCP, plain TCP or a
// local stream socket. Reads and writes go through the stream (TLS
// included); the socket calls act on the socket underneath.
// Not thread-safe: used by one thread at a time, its connection's strand
// unless the connection lends it to a worker (WriteNow).
#pragma once

#include <linux/sockios.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/server/detail/asio.h"

namespace lib::http::server::detail {

using UnixSocket = asio::local::stream_protocol::socket;

class ServedStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit ServedStream(std::unique_ptr<TlsStream> tls) : v_(std::move(tls)) {}
  explicit ServedStream(tcp::socket socket) : v_(std::make_unique<tcp::socket>(std::move(socket))) {}
  explicit ServedStream(UnixSocket socket) : v_(std::make_unique<UnixSocket>(std::move(socket))) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s->get_executor(); }, v_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          std::visit([&](auto& s) { s->async_read_some(b, std::move(handler)); }, v_);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::visit([&](auto& s) { s->async_write_some(b, std::move(handler)); }, v_);
        },
        token, buffers);
  }

  // f(socket) with the socket under any TLS layer.
  template <class F>
  decltype(auto) WithSocket(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return f(lowest(*s)); }, v_);
  }

  // Makes the socket's own calls fail with would_block instead of waiting;
  // asynchronous calls are not affected.
  void SetNonBlocking() {
    WithSocket([](auto& s) {
      boost::system::error_code ec;
      s.non_blocking(true, ec);
    });
  }

  // Whether bytes read from the socket wait above it, in the TLS layer, for
  // a read to take them.
  bool HoldsInput() {
    auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&v_);
    if (tls == nullptr) return false;
    SSL* ssl = (*tls)->native_handle();
    return SSL_has_pending(ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  // Whether everything written to the socket was sent and acknowledged.
  bool SendQueueEmpty() {
    int queued = -1;
    WithSocket([&](auto& s) { (void)::ioctl(s.native_handle(), SIOCOUTQ, &queued); });
    return queued == 0;
  }

  // Writes bytes on the calling thread, through TLS when the stream has it;
  // after SetNonBlocking a full socket ends the write with would_block.
  size_t WriteNow(std::string_view bytes, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return asio::write(*s, asio::buffer(bytes.data(), bytes.size()), ec); }, v_);
  }

  // Shuts the socket both ways and closes it; failures are of no use here.
  void Close() {
    WithSocket([](auto& s) {
      boost::system::error_code ec;
      s.shutdown(asio::socket_base::shutdown_both, ec);
      s.close(ec);
    });
  }

 private:
  static tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }
  static tcp::socket& lowest(tcp::socket& s) { return s; }
  static UnixSocket& lowest(UnixSocket& s) { return s; }

  std::variant<std::unique_ptr<TlsStream>, std::unique_ptr<tcp::socket>, std::unique_ptr<UnixSocket>> v_;
};

}  // namespace lib::http::server::detail
