/*
 * An HTTP rendezvous store for peer address records. POST /provider/add parses the body as an
 * address record and stores its re-serialized JSON under the peer id. GET /provider/get?id=
 * returns that JSON inside a code/message/data envelope, and failures are reported through the
 * envelope's code. The records sit in a map guarded by mu_, each stamped with a rising sequence
 * number, so that once the count passes kMaxRecords the least recently added one is dropped.
 */
#include "tools/devprovider/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "libp2p/core/multiaddr.h"

namespace tools::devprovider {

namespace {

// ordered_json keeps code, message and data in this order in the output, and a nullptr data
// becomes JSON null.
std::string Envelope(int code, const std::string& message, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  j["data"] = data;
  return j.dump();
}

}  // namespace

Server::Server() : srv_(std::make_unique<httplib::Server>()) {
  srv_->set_payload_max_length(kMaxBodyBytes);
  srv_->set_read_timeout(5, 0);
  srv_->set_write_timeout(5, 0);
  srv_->Post("/provider/add", [this](const httplib::Request& req, httplib::Response& res) {
    adds_++;
    auto info = libp2p::core::AddrInfo::FromJson(req.body);
    if (!info.ok()) {
      res.set_content(Envelope(kCodeBadRequest, info.error().Message(), nullptr),
                      "application/json");
      return;
    }
    Add(info->ID.ToString(), info->ToJson());
    res.set_content(Envelope(kCodeOK, "success", nullptr), "application/json");
  });
  srv_->Get("/provider/get", [this](const httplib::Request& req, httplib::Response& res) {
    gets_++;
    std::string id = req.get_param_value("id");
    std::string rec = Record(id);
    // An empty string from Record means no entry exists for that id.
    if (rec.empty()) {
      res.set_content(Envelope(kCodeNotFound, "peer not found: " + id, nullptr),
                      "application/json");
      return;
    }
    // The stored text is parsed again so that data nests as a JSON object rather than a quoted
    // string.
    res.set_content(Envelope(kCodeOK, "success", nlohmann::ordered_json::parse(rec)),
                    "application/json");
  });
}

Server::~Server() { Stop(); }

base::Result<int> Server::Start(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = srv_->bind_to_any_port(host);
  } else if (!srv_->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) return base::Errorf("devprovider: cannot listen on {}:{}", host, port);
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // Stop must find the loop running, or it would miss it.
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // When port is 0, this is the port the OS picked, not 0.
  return bound;
}

void Server::Stop() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::Record(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? std::string() : it->second.second;
}

void Server::Add(const std::string& id, std::string json) {
  std::lock_guard lk(mu_);
  // Adding an id that already exists replaces its record and gives it a new sequence number, so it
  // counts as the newest.
  records_[id] = {++seq_, std::move(json)};
  if (records_.size() > kMaxRecords) {
    auto oldest = records_.begin();
    // The map is ordered by id, not by age, so finding the oldest entry takes a full scan for the
    // lowest sequence number.
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    records_.erase(oldest);
  }
}

}  // namespace tools::devprovider
