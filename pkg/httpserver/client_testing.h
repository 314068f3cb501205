// A small blocking HTTP/1.1 client for tests of servers built on this
// package: one connection, reopened when the server closed it, with a read
// time-out on every exchange. Not for production use (no TLS, no proxies,
// no redirects); the product's client is libcurl.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pkg::httpserver::httptest {

// Headers are kept in arrival order with duplicates.
struct Result {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Case-insensitive; returns the first match, and the empty string when the header is absent,
  // which looks the same as an empty value.
  std::string get_header_value(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return "";
  }
};

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a field when filename is empty.
struct MultipartItem {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartItems = std::vector<MultipartItem>;

// Each part opens with --boundary, and the closing delimiter adds a trailing --. Part content is
// copied as is.
inline std::string EncodeMultipart(const MultipartItems& items, const std::string& boundary) {
  std::string out;
  for (const auto& it : items) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.name + "\"";
    if (!it.filename.empty()) out += "; filename=\"" + it.filename + "\"";
    out += "\r\n";
    if (!it.content_type.empty()) out += "Content-Type: " + it.content_type + "\r\n";
    out += "\r\n" + it.content + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

class Client {
 public:
  // Body pieces of a response as they arrive; false stops reading.
  using Receiver = std::function<bool(const char*, size_t)>;

  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}

  void set_read_timeout(std::chrono::milliseconds d) { timeout_ = d; }
  // Off by default: each request then carries Connection: close, and the stream is dropped after
  // the response.
  void set_keep_alive(bool on) { keepAlive_ = on; }

  std::optional<Result> Get(const std::string& path, const RequestHeaders& h = {}) {
    return Do("GET", path, h, "", "", nullptr);
  }
  std::optional<Result> Get(const std::string& path, Receiver rx) {
    return Do("GET", path, {}, "", "", std::move(rx));
  }
  std::optional<Result> Head(const std::string& path) {
    return Do("HEAD", path, {}, "", "", nullptr);
  }
  std::optional<Result> Delete(const std::string& path) {
    return Do("DELETE", path, {}, "", "", nullptr);
  }
  std::optional<Result> Post(const std::string& path) {
    return Do("POST", path, {}, "", "", nullptr);
  }
  std::optional<Result> Post(const std::string& path, const std::string& body,
                             const std::string& contentType, const RequestHeaders& h = {}) {
    return Do("POST", path, h, body, contentType, nullptr);
  }
  std::optional<Result> Post(const std::string& path, const MultipartItems& items) {
    // A fresh random boundary for each request keeps a clash with part content unlikely.
    std::mt19937_64 rng(std::random_device{}());
    const std::string boundary = "----vzform" + std::to_string(rng());
    return Do("POST", path, {}, EncodeMultipart(items, boundary),
              "multipart/form-data; boundary=" + boundary, nullptr);
  }

 private:
  using tcp = boost::asio::ip::tcp;

  std::optional<Result> Do(const std::string& method, const std::string& path,
                           const RequestHeaders& hs, const std::string& body,
                           const std::string& contentType, Receiver rx) {
    namespace http = boost::beast::http;
    // A second attempt happens only when a reused connection fails before any response byte
    // arrives.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A failure on a connection opened in this attempt is final. Only a kept-alive one may have
      // been closed by the server while idle.
      const bool fresh = !stream_;
      if (fresh) {
        stream_.emplace(io_);
        boost::system::error_code ec;
        stream_->expires_after(timeout_);
        // make_address needs host_ to be a literal IP address.
        stream_->connect(
            tcp::endpoint(boost::asio::ip::make_address(host_), static_cast<unsigned short>(port_)),
            ec);
        if (ec) {
          stream_.reset();
          return std::nullopt;
        }
        // A failure to set no-delay is ignored; ec is reused below.
        stream_->socket().set_option(tcp::no_delay(true), ec);
      }
      http::request<http::string_body> req(http::string_to_verb(method), path, 11);
      req.set(http::field::host, host_);
      for (const auto& [k, v] : hs) {
        // A caller's Host header replaces the default instead of adding a second one.
        if (boost::beast::iequals(k, "Host"))
          req.set(http::field::host, v);
        else
          req.insert(k, v);
      }
      if (!contentType.empty()) req.set(http::field::content_type, contentType);
      if (!keepAlive_) req.set(http::field::connection, "close");
      req.body() = body;
      // prepare_payload sets Content-Length, so a POST with an empty body still sends a length of
      // 0. A GET with no body sends no length.
      if (!body.empty() || method == "POST") req.prepare_payload();
      boost::system::error_code ec;
      stream_->expires_after(timeout_);
      http::write(*stream_, req, ec);
      if (ec) {
        stream_.reset();
        if (!fresh) continue;  // the server had closed the idle connection
        return std::nullopt;
      }
      http::response_parser<http::string_body> p;
      // Removes the parser's default body size cap, so large test responses are read whole.
      p.body_limit(boost::none);
      // A HEAD response announces a length without sending a body, so the parser must not wait for
      // one.
      if (method == "HEAD") p.skip(true);
      bool stopped = false;
      // Returning the piece size marks it as consumed. Setting cec stops the parse, and stopped
      // records that the receiver asked for it.
      auto onBody = [&](std::uint64_t, boost::beast::string_view piece,
                        boost::system::error_code& cec) {
        if (!rx(piece.data(), piece.size())) {
          stopped = true;
          cec = boost::asio::error::operation_aborted;
        }
        return piece.size();
      };
      // Without rx, the body collects in the string body instead.
      if (rx) p.on_chunk_body(onBody);
      boost::beast::flat_buffer buf;
      stream_->expires_after(timeout_);
      // Reads run as asynchronous operations, the only ones the stream's
      // time-out applies to: a server that stalls fails the call instead of
      // holding it forever.
      auto await = [&](auto start) {
        // The handler only stores the error. restart is needed because run leaves the context
        // stopped after each earlier run.
        start([&](boost::system::error_code e, std::size_t) { ec = e; });
        io_.restart();
        io_.run();
      };
      if (rx) {
        // A stream may run for longer than any one read's time-out.
        while (!p.is_done() && !ec) {
          stream_->expires_after(timeout_);
          await([&](auto h) { http::async_read_some(*stream_, buf, p, std::move(h)); });
        }
      } else {
        await([&](auto h) { http::async_read(*stream_, buf, p, std::move(h)); });
      }
      // When streaming, an error after the headers still yields a partial Result, as does a stop
      // asked for by the receiver.
      if (ec && !(stopped || (rx && p.is_header_done()))) {
        stream_.reset();
        if (!fresh && !p.got_some()) continue;
        return std::nullopt;
      }
      Result r;
      r.status = static_cast<int>(p.get().result_int());
      for (const auto& f : p.get())
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(p.get().body());
      // A leftover ec here means an aborted or cut-short stream, which leaves the connection
      // unusable.
      if (ec || !p.get().keep_alive() || !keepAlive_) stream_.reset();
      return r;
    }
    // Reached only when both attempts hit a retryable failure on a reused connection.
    return std::nullopt;
  }

  boost::asio::io_context io_;
  std::string host_;
  int port_;
  std::chrono::milliseconds timeout_{10000};
  bool keepAlive_ = false;
  // Empty means no open connection; Do opens one on demand.
  std::optional<boost::beast::tcp_stream> stream_;
};

}  // namespace pkg::httpserver::httptest
