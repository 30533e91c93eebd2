// Boost types shared by the server's sources. Included only by this folder's
// .cc files, so the rest of the tree never compiles Boost.Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace lib::http::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A TLS stream over a socket whose executor is the connection's strand.
using TlsStream = asio::ssl::stream<tcp::socket>;

}  // namespace lib::http::server::detail
