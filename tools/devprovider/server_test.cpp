/*
 * Starts a server on a free loopback port and drives it with an HTTP client, checking the envelope
 * codes in the bodies, the stored record and the add and get counters.
 */
#include "tools/devprovider/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace tools::devprovider {
namespace {

TEST(DevProviderTest, AddThenGetGivesTheRecordInTheEnvelope) {
  Server srv;
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  httplib::Client c("127.0.0.1", *port);
  const std::string id = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  const std::string rec = R"({"ID":")" + id + R"(","Addrs":["/ip4/10.0.0.1/tcp/4001"]})";

  // A lookup before any advertisement still answers HTTP 200; the miss shows only as a non-zero
  // code with a message.
  auto miss = c.Get("/provider/get?id=" + id);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 200);
  auto mj = nlohmann::json::parse(miss->body);
  EXPECT_NE(mj["code"], 0);
  EXPECT_FALSE(mj["message"].get<std::string>().empty());

  auto add = c.Post("/provider/add", rec, "application/json");
  ASSERT_TRUE(add);
  EXPECT_EQ(nlohmann::json::parse(add->body)["code"], 0);

  auto hit = c.Get("/provider/get?id=" + id);
  ASSERT_TRUE(hit);
  // ordered_json keeps key order, so the dump of data can match the compact text posted, ID before
  // Addrs, byte for byte.
  auto hj = nlohmann::ordered_json::parse(hit->body);
  EXPECT_EQ(hj["code"], 0);
  EXPECT_EQ(hj["data"].dump(), rec);
  EXPECT_EQ(srv.Adds(), 1u);
  // Both lookups count, the miss and the hit.
  EXPECT_EQ(srv.Gets(), 2u);
}

TEST(DevProviderTest, MalformedAdvertisementIsRefusedAndNotStored) {
  Server srv;
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  httplib::Client c("127.0.0.1", *port);
  // Not JSON, an ID that is no peer id, and an ID that is not a string; each must get a non-zero
  // code.
  for (const std::string body : {"not json", R"({"ID":"bad id","Addrs":[]})", R"({"ID":1})"}) {
    auto r = c.Post("/provider/add", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_NE(nlohmann::json::parse(r->body)["code"], 0) << body;
  }
  EXPECT_EQ(srv.Record("bad id"), "");
}

}  // namespace
}  // namespace tools::devprovider
