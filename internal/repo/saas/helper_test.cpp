/*
 * Tests the saas Helper against the fixture's control plane and daemons. They check the address
 * ordering of member rows, and the connection state before, during and after joins and closes.
 * They also check what joins by id and by identifier code return as the saved-network list, the
 * endpoint report made on a join, renames, and construction that fails. Most tests build the
 * helper with MakeHelper, drive it only through its public methods, then inspect its answers, the
 * fixture's recorded control-plane calls and the captured log.
 */
#include "internal/repo/saas/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testing/saas_helper_testing.h"

namespace internal::repo::saas {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::HelperFixture;
using ::testing::IsEmpty;

TEST(SortByIP, NumericOrderWithUnparsableFirst) {
  std::vector<entity::ClientInfo> rows;
  for (const char* ip : {"10.0.0.10", "10.0.0.9", "not-an-ip", "10.0.0.1", "::1", "fd00::1"}) {
    entity::ClientInfo row;
    row.IP = ip;
    rows.push_back(row);
  }
  SortByIP(rows);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.IP);
  // IPv4 compares in its IPv4-mapped form, so ::1 sorts before it and fd00::1 after.
  EXPECT_THAT(got, ElementsAre("not-an-ip", "::1", "10.0.0.1", "10.0.0.9", "10.0.0.10", "fd00::1"));
}

// Before any join there is no network id and no current network, so the list and device name fail
// while the state is idle with the zero start time.
TEST_F(HelperFixture, BeforeAndAfterAJoinWithNoOtherMember) {
  MakeHelper();
  auto before = helper->GetClientList(base::Context::Background());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(), "networkId is empty");
  EXPECT_THAT(helper->GetFrozenPeers(), IsEmpty());
  // This error (no current network) differs from the one after the join below, where a current
  // network exists but its daemon has no device.
  EXPECT_EQ(helper->GetDeviceName().error().Message(), "hub cli cur is nil");
  EXPECT_EQ(helper->GetConnStatus().Status, entity::kIdle);
  EXPECT_EQ(helper->GetConnStatus().StartTime, entity::kZeroTimeUnix);

  // u-a is not in the fixture's saved list, so the join returns an empty list; that empty list is
  // what makes UseCase::JoinNetwork skip writing the file.
  auto list = helper->JoinNetwork("u-a");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_THAT(*list, IsEmpty()) << "a join by id of an unsaved network saves nothing";
  EXPECT_EQ(helper->GetNetworkID(), "u-a");
  EXPECT_EQ(helper->GetConnStatus().Status, entity::kJoined);

  auto rows = helper->GetClientList(base::Context::Background());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& own = rows->front();
  // The own row is the client name plus a local suffix, a bare overlay address without a prefix
  // length, and empty Mode and Status.
  EXPECT_EQ(own.Name, "本机a(本机)");
  EXPECT_EQ(own.OsName, "linux");
  EXPECT_EQ(own.IP.rfind("10.8.", 0), 0u) << own.IP;
  EXPECT_EQ(own.IP.find('/'), std::string::npos) << own.IP;
  EXPECT_EQ(own.Mode, "");
  EXPECT_EQ(own.Status, "");
  EXPECT_EQ(helper->GetDeviceName().error().Message(), "hub cli cur daemon device is nil");

  // The endpoint report carries the overlay address and the in-memory port.
  auto calls = control->Calls("UpdateMemberEndpoint");
  // Exactly one endpoint report is made for one join.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].request.find(own.IP + ":9391"), std::string::npos) << calls[0].request;
}

// Two more nodes join u-a; node-b is given a relay state and a ping, node-c gets neither.
TEST_F(HelperFixture, MemberRowsCarryModeStatusAndRoundTrip) {
  MakeHelper();
  ASSERT_TRUE(helper->JoinNetwork("u-a").ok());
  std::string relayed = JoinOther("node-b", "u-a");
  std::string unreachable = JoinOther("node-c", "u-a");
  ASSERT_TRUE(WaitForMembers(2));
  Daemon(0)->SetState(relayed, "relay");
  // 12700 µs is 12.7 ms, which the row reports as Rtt 12.
  Daemon(0)->SetPing(relayed, {12700us, {}});

  auto rows = helper->GetClientList(base::Context::Background());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  std::map<std::string, entity::ClientInfo> byName;
  for (const auto& r : *rows) byName[r.Name] = r;
  EXPECT_EQ(byName["member node-b"].Mode, "relay");
  EXPECT_EQ(byName["member node-b"].Status, "已连接");
  EXPECT_EQ(byName["member node-b"].Rtt, 12) << "whole milliseconds, truncated";
  // A member with no state set reads "Not Connected" with status "未连接" and Rtt 0.
  EXPECT_EQ(byName["member node-c"].Mode, "Not Connected");
  EXPECT_EQ(byName["member node-c"].Status, "未连接");
  EXPECT_EQ(byName["member node-c"].Rtt, 0);
  // Ordered by address.
  std::vector<entity::ClientInfo> sorted = *rows;
  // Sorting a copy must change nothing, so the list already came back in SortByIP order.
  SortByIP(sorted);
  EXPECT_EQ(sorted, *rows);
}

// The first code join adds u-a with its area, client name and a positive last time; repeating the
// code or joining u-a by id still yields one entry.
TEST_F(HelperFixture, JoinByIdentifierCodeAddsTheNetworkOnce) {
  MakeHelper();
  auto first = helper->JoinNetworkByToken("LAB1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].NetworkID, "u-a");
  EXPECT_EQ((*first)[0].AreaName, "lab");
  EXPECT_EQ((*first)[0].ClientName, "名字 a");
  EXPECT_GT((*first)[0].LastTime, 0);

  auto again = helper->JoinNetworkByToken("LAB1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u) << "a saved network is refreshed, not added twice";
  auto byId = helper->JoinNetwork("u-a");
  ASSERT_TRUE(byId.ok());
  EXPECT_EQ(byId->size(), 1u) << "a saved network joined by id returns the saved list";

  // An unknown code fails and logs the join error prefix.
  auto bad = helper->JoinNetworkByToken("NOPE");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(log.Has({"hub cli join network error:"}));
}

TEST_F(HelperFixture, CloseGoesIdleAndKeepsTheJoinTime) {
  MakeHelper();
  ASSERT_TRUE(helper->JoinNetwork("u-a").ok());
  int64_t joinedAt = helper->GetConnStatus().StartTime;
  EXPECT_GT(joinedAt, 0);
  // A false base::Error means Close succeeded.
  ASSERT_FALSE(helper->Close());
  auto st = helper->GetConnStatus();
  EXPECT_EQ(st.Status, entity::kIdle);
  // Close keeps the join time rather than resetting StartTime to the zero time.
  EXPECT_EQ(st.StartTime, joinedAt);
  EXPECT_EQ(helper->GetNetworkID(), "");
  EXPECT_EQ(helper->GetClientList(base::Context::Background()).error().Message(),
            "networkId is empty");
}

// The join itself goes through and only the endpoint report fails, so the error carries the fault
// text while the state stays joined on u-a.
TEST_F(HelperFixture, FailedEndpointReportKeepsTheNetworkJoined) {
  MakeHelper();
  control->SetFault("UpdateMemberEndpoint", {grpc::StatusCode::UNAVAILABLE, "endpoint down"});
  auto list = helper->JoinNetwork("u-a");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Message().find("endpoint down"), std::string::npos)
      << list.error().Message();
  EXPECT_EQ(helper->GetConnStatus().Status, entity::kJoined);
  EXPECT_EQ(helper->GetNetworkID(), "u-a");
}

// A failed join must not leave the state at "joining", where the web UI
// would wait for ever: it settles on what the client still holds.
TEST_F(HelperFixture, FailedJoinSettlesOnWhatTheClientHolds) {
  MakeHelper();
  // With nothing joined before, a failed join settles at idle with no network id.
  EXPECT_FALSE(helper->JoinNetwork("u-missing").ok());
  EXPECT_EQ(helper->GetConnStatus().Status, entity::kIdle);
  EXPECT_EQ(helper->GetNetworkID(), "");

  ASSERT_TRUE(helper->JoinNetwork("u-a").ok());
  // After a good join a failed one may or may not leave the client holding a network; the test
  // only requires state and id to match Current() and never to stay joining.
  EXPECT_FALSE(helper->JoinNetwork("u-missing").ok());
  auto cur = helper->Client()->Current();
  auto st = helper->GetConnStatus().Status;
  EXPECT_NE(st, entity::kJoining);
  EXPECT_EQ(st == entity::kJoined, cur.has_value());
  EXPECT_EQ(helper->GetNetworkID(), cur ? cur->Uid : "");
}

TEST_F(HelperFixture, RenameNeedsANameAndTheControlPlane) {
  MakeHelper();
  // An empty name is refused with its own message before the fault is set.
  EXPECT_EQ(helper->SetClientName("").Message(), "client name cannot be empty");
  control->SetFault("UpdateName", {grpc::StatusCode::INTERNAL, "no rename"});
  auto err = helper->SetClientName("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("hub cli set client name error: ", 0), 0u) << err.Message();
  // A rename refused by the control plane leaves the old name in place.
  EXPECT_EQ(helper->GetClientName(), "本机a");
  control->ClearFaults();
  ASSERT_FALSE(helper->SetClientName("新名字"));
  EXPECT_EQ(helper->GetClientName(), "新名字");
}

// A refused version report makes NewSaasHelper fail and logs the prefix with the fault text; a
// null config fails with "config is nil".
TEST_F(HelperFixture, RefusedVersionReportFailsConstruction) {
  control->SetFault("UpdateVersion", {grpc::StatusCode::PERMISSION_DENIED, "old version"});
  cfg.SaasURL = control->Address();
  cfg.Version = "20250625";
  auto opts = Options();
  auto h = NewSaasHelper(log, &cfg, {opts.begin() + 4, opts.end()});
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(log.Has({"hub cli update version error:", "old version"}));
  EXPECT_EQ(NewSaasHelper(log, nullptr).error().Message(), "config is nil");
}

}  // namespace
}  // namespace internal::repo::saas
