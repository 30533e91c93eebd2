// The byte stream a connection is served over: TLS over TCP, plain TCP or a
// local stream socket. Reads and writes go through the stream (TLS
// included); the socket calls act on the socket underneath.
// Not thread-safe: used on its connection's strand only.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/local/stream_protocol.hpp>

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
