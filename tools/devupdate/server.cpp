/*
 * Serves a test HTTPS update service on blocking sockets. Start makes a throwaway CA and a server
 * certificate in memory, loads them into the TLS context, writes the CA PEM out, binds the
 * acceptor and starts AcceptLoop, which spawns one Serve thread per connection. Settings, hit
 * counts, stall state and connection threads share mu_; stallCv_ releases stalled downloads, and
 * Stop sets stopping_, wakes the accept and joins every thread.
 */
#include "tools/devupdate/server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tools::devupdate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Pki {
  std::string caPem, certPem, keyPem;
};

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Writes into a memory BIO and copies the bytes out before the BIO is freed.
std::string Pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// The context names issuer and subject so values such as "hash" can be derived from their keys; a
// value that doesn't parse adds nothing.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (e) {
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
}

// Version 2 means X.509 v3. Validity starts an hour back, so a client clock slightly behind still
// accepts it, and lasts seven days; with no issuer the certificate names itself.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

base::Result<Pki> MakePki(const std::string& ip) {
  EVP_PKEY* caKey = NewKey();
  EVP_PKEY* key = NewKey();
  if (!caKey || !key) return base::New("devupdate: key generation failed");
  // The CA is self-signed and may sign certificates; the leaf is then signed with the CA key.
  X509* ca = NewCert(caKey, "vadarediz development update CA", nullptr, 1);
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());
  X509* leaf = NewCert(key, "devupdate", ca, 2);
  AddExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  std::string san = "IP:" + ip + ",DNS:localhost";
  AddExt(leaf, ca, NID_subject_alt_name, san.c_str());
  X509_sign(leaf, caKey, EVP_sha256());
  Pki p{Pem(ca), Pem(leaf), Pem(key)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  return p;
}

}  // namespace

Server::Server(Config cfg)
    : cfg_(std::move(cfg)), tls_(asio::ssl::context::tls_server), acceptor_(io_) {}

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  auto pki = MakePki(s->cfg_.listenIP);
  if (!pki) return pki.error();
  boost::system::error_code ec;
  s->tls_.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  s->tls_.use_certificate_chain(asio::buffer(pki->certPem), ec);
  if (!ec) s->tls_.use_private_key(asio::buffer(pki->keyPem), asio::ssl::context::pem, ec);
  if (ec) return base::Errorf("devupdate: tls: {}", ec.message());
  // Written before listening, so the file exists by the time a client can connect; an empty caFile
  // skips it.
  if (!s->cfg_.caFile.empty()) {
    std::ofstream f(s->cfg_.caFile, std::ios::trunc);
    f << pki->caPem;
    if (!f) return base::Errorf("devupdate: cannot write {}", s->cfg_.caFile);
  }
  tcp::endpoint ep(asio::ip::make_address(s->cfg_.listenIP, ec), s->cfg_.port);
  if (ec) return base::Errorf("devupdate: bad address {}", s->cfg_.listenIP);
  s->acceptor_.open(ep.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(ep, ec);
  if (!ec) s->acceptor_.listen(64, ec);
  if (ec)
    return base::Errorf("devupdate: listen {}:{}: {}", s->cfg_.listenIP, s->cfg_.port,
                        ec.message());
  // Port 0 is resolved here, so BaseURL names the real port.
  s->cfg_.port = s->acceptor_.local_endpoint().port();
  s->thread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // exchange lets only the first call do the work; the destructor's later call returns at once.
  if (stopping_.exchange(true)) return;
  {
    // Taking the lock once after setting stopping_ means a download between its predicate check
    // and its wait cannot miss the notify.
    std::lock_guard l(mu_);  // a stalled download sees stopping_ under mu_
  }
  stallCv_.notify_all();
  boost::system::error_code ec;
  // Wakes the accept that the loop is blocked in.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  acceptor_.close(ec);
  // AcceptLoop has ended, so conns_ no longer grows; the threads are joined outside mu_ because
  // Serve takes mu_, and each stays in conns_ until here.
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string Server::BaseURL() const {
  return "https://" + cfg_.listenIP + ":" + std::to_string(cfg_.port);
}

void Server::SetReleases(std::vector<Release> r) {
  std::lock_guard l(mu_);
  releases_ = std::move(r);
}

void Server::SetReplyCode(int code, std::string msg) {
  std::lock_guard l(mu_);
  code_ = code;
  msg_ = std::move(msg);
}

void Server::SetRawReply(std::string body) {
  std::lock_guard l(mu_);
  raw_ = std::move(body);
}

void Server::SetStall(bool stall) {
  {
    std::lock_guard l(mu_);
    stall_ = stall;
  }
  stallCv_.notify_all();
}

int Server::Stalled() const {
  std::lock_guard l(mu_);
  return stalled_;
}

uint64_t Server::Hits(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::string Server::VersionReply() const {
  std::lock_guard l(mu_);
  if (!raw_.empty()) return raw_;
  nlohmann::ordered_json recs = nlohmann::ordered_json::array();
  int64_t id = 1;
  for (const auto& r : releases_) {
    // Records are numbered from 1 in release order; url is ReleaseURL(version), which the download
    // route extends with a fixed suffix. BaseURL takes no lock, so calling it under mu_ is fine.
    recs.push_back({{"ID", id++},
                    {"CreatedAt", "2025-06-25T10:00:00+08:00"},
                    {"UpdatedAt", "2025-06-25T10:00:00+08:00"},
                    {"DeletedAt", nullptr},
                    {"version", r.version},
                    {"versionName", "vadarediz " + r.version},
                    {"url", BaseURL() + "/releases/" + r.version},
                    {"os", "linux"},
                    {"update", r.update}});
  }
  nlohmann::ordered_json j{
      {"code", code_}, {"msg", msg_}, {"recourds", recs}, {"total", recs.size()}};
  return j.dump();
}

void Server::AcceptLoop() {
  while (!stopping_.load()) {
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) {
      // Errors after Stop, or from a closed acceptor, end the loop; any other error just moves on
      // to the next accept.
      if (stopping_.load() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor)
        return;
      continue;
    }
    std::lock_guard l(mu_);
    conns_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
  }
}

void Server::Serve(tcp::socket sock) {
  boost::system::error_code ec;
  // A client that stalls must not hold the test up for long.
  timeval tv{10, 0};
  // Set on the raw socket before TLS wraps it, these cap each blocking read or write at ten
  // seconds.
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  asio::ssl::stream<tcp::socket> tls(std::move(sock), tls_);
  tls.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  // Only the head is read; heads over 16 KiB fail the read and the connection is dropped
  // unanswered.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  http::read(tls, buf, parser, ec);
  if (ec) return;
  const auto& req = parser.get();
  std::string target(req.target());
  // Hits count the path without its query, while the version route below compares the full target,
  // so any other query on that path gets 404.
  std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard l(mu_);
    ++hits_[path];
  }
  http::response<http::string_body> res{http::status::not_found, 11};
  res.set(http::field::server, "devupdate");
  res.keep_alive(false);
  if (req.method() == http::verb::get && target == "/getVersion?os=linux") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = VersionReply();
  } else if (req.method() == http::verb::get && path.starts_with("/releases/") &&
             path.ends_with("/linux-arm/vadarediz")) {
    // "/releases/" is 10 characters: for /releases/1.2.3 plus the 20-character suffix, v is 1.2.3.
    // With duplicate versions the last release wins; an unknown one leaves file empty and gets the
    // 404.
    std::string v =
        path.substr(10, path.size() - 10 - std::string_view("/linux-arm/vadarediz").size());
    std::string file;
    {
      std::lock_guard l(mu_);
      for (const auto& r : releases_)
        if (r.version == v) file = r.file;
    }
    std::ifstream f(file, std::ios::binary);
    // The flag is read once per request, so a download begun before SetStall(true) is served
    // whole.
    bool stall;
    {
      std::lock_guard l(mu_);
      stall = stall_;
    }
    if (!file.empty() && f && stall) {
      std::ostringstream all;
      all << f.rdbuf();
      const std::string body = all.str();
      // The head is written by hand with the full Content-Length, so the client keeps waiting for
      // the rest. A 10 MiB file sends 1 MiB first; a 3000-byte one sends 1500.
      const std::string head = "HTTP/1.1 200 OK\r\nServer: devupdate\r\nContent-Type: "
                               "application/octet-stream\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      const size_t half = std::min<size_t>(body.size() / 2, 1 << 20);
      asio::write(tls, asio::buffer(head), ec);
      if (!ec) asio::write(tls, asio::buffer(body.data(), half), ec);
      if (ec) return;
      {
        // stalled_ changes under mu_, so Stalled counts the downloads in this wait; after a stop
        // the rest is never sent.
        std::unique_lock l(mu_);
        ++stalled_;
        stallCv_.wait(l, [&] { return !stall_ || stopping_.load(); });
        --stalled_;
      }
      if (!stopping_.load()) asio::write(tls, asio::buffer(body.data() + half, body.size() - half), ec);
      tls.shutdown(ec);
      return;
    }
    if (!file.empty() && f) {
      std::ostringstream all;
      all << f.rdbuf();
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = all.str();
    }
  }
  // prepare_payload sets Content-Length from the body; unless a route matched, this is an HTTP/1.1
  // 404, and the connection closes after it.
  res.prepare_payload();
  http::write(tls, res, ec);
  tls.shutdown(ec);
}

}  // namespace tools::devupdate
