// Construction, call metadata, connection and keys, against the
// development control plane.
#include "hubcli/client.h"

#include "tools/testing/hubcli_client_testing.h"

namespace hubcli::testing {
namespace {

using base::testing::IsOk;

#if defined(__x86_64__)
// The test's own copy of the client's architecture name for the hosts it knows; on any other host
// it is null and the arch-bin check is skipped.
constexpr const char* kHostArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kHostArch = "arm64";
#elif defined(__arm__)
constexpr const char* kHostArch = "arm";
#else
constexpr const char* kHostArch = nullptr;
#endif

class ClientTest : public ClientFixture {};

// NewClient checks the node id only after applying every option, so an option added after the
// missing one does not change the result.
TEST_F(ClientTest, NodeIdIsRequiredWhateverElseIsGiven) {
  auto opts = Options();
  opts.erase(opts.begin() + 1);  // WithNodeID
  opts.push_back(WithDaemonCfg(DefaultDaemonCfg()));
  auto c = NewClient(std::move(opts));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "nodeId is required");

  // An explicit empty id counts as none, since the check tests for an empty string.
  auto empty = Options();
  empty.push_back(WithNodeID(""));
  EXPECT_EQ(NewClient(std::move(empty)).error().Message(), "nodeId is required");
}

TEST_F(ClientTest, PrivateKeyOptionsAndOperations) {
  // Text that is not base58 ends the construction with the decoder's error.
  auto bad = Options();
  // With no key held, the option first makes a fresh key and then loads the text into it; the
  // load's error is returned from the option and ends NewClient.
  bad.push_back(WithPrivateKey("not base58: 0OIl"));
  auto c = NewClient(std::move(bad));
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Message(), ::testing::HasSubstr("invalid base58 digit"));

  // Without a key every key operation says so.
  MakeClient();
  // All three take keyMu and return the same ErrNoKey while privateKey is null.
  for (const auto& err : {client->MarshalTextPrivateKey().error(), client->PrivKey().error(),
                          client->UnmarshalTextPrivateKey("abc")}) {
    EXPECT_EQ(err.Message(), "private key not initialized");
  }
  ASSERT_THAT(client->NewPrivateKey(), IsOk());
  auto text = client->MarshalTextPrivateKey();
  ASSERT_THAT(text, IsOk());
  EXPECT_THAT(client->PrivKey(), IsOk());

  // A key given as text comes back as the same text.
  client.reset();
  // On this fresh client the option makes a key and then overwrites it with the marshalled text,
  // so the round trip must return identical text.
  MakeClient({WithPrivateKey(*text)});
  EXPECT_EQ(*client->MarshalTextPrivateKey(), *text);
}

TEST_F(ClientTest, EveryCallCarriesTheIdentityAndATenSecondTimeOut) {
  MakeClient();
  // This first version call is recorded with the metadata from before the name change below.
  ASSERT_THAT(client->UpdateVersion("20250701"), IsOk());

  // A failed UpdateName still changes the name that later calls carry.
  control->SetFault("UpdateName", {grpc::StatusCode::UNAVAILABLE, "down", 0ms});
  // UpdateName stores Name and the name-bin key before it makes the remote call, so the failure
  // leaves the new name in place.
  EXPECT_EQ(pv::StatusCode(client->UpdateName("второй")), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(client->GetName(), "второй");
  control->ClearFaults();
  ASSERT_THAT(client->UpdateVersion("20250702"), IsOk());

  // Only the two successful version calls reached the server: the one before the fault and the one
  // after clearing it.
  auto calls = control->Calls("UpdateVersion");
  ASSERT_EQ(calls.size(), 2u);
  const auto& first = calls[0].metadata;
  EXPECT_EQ(first.at("node_id-bin"), "node-a");
  EXPECT_EQ(first.at("os-bin"), "linux");
  if (kHostArch) {
    EXPECT_EQ(first.at("arch-bin"), kHostArch);
  }
  // UTF-8 travels unchanged in the binary keys.
  EXPECT_EQ(first.at("name-bin"), "名字 a");
  EXPECT_EQ(first.at("version-bin"), "20250701");
  // The connection to 127.0.0.1 leaves from lo, which has no hardware address.
  EXPECT_EQ(first.at("mac-bin"), "");
  // This key is not among the metadata that NewClient sets.
  EXPECT_FALSE(first.count("log_record_id")) << "no join yet";
  EXPECT_EQ(calls[1].metadata.at("name-bin"), "второй");
  EXPECT_EQ(calls[1].metadata.at("version-bin"), "20250702");
  // Each unary call takes kCallTimeout (10 s) from callOptions, so the deadline the server sees
  // lies just below or slightly above 10 s.
  for (const auto& c : control->Calls()) {
    ASSERT_TRUE(c.deadline) << c.method;
    // gRPC rounds the time-out it sends up to two significant digits.
    EXPECT_GT(*c.deadline, 9s) << c.method;
    EXPECT_LE(*c.deadline, 10200ms) << c.method;
  }
}

TEST_F(ClientTest, LookUpsWrapOrPassTheirErrors) {
  MakeClient();
  auto id = client->GetNetworkByIdentifier("LAB1");
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, (std::pair<std::string, std::string>{"u-a", "lab"}));

  auto missing = client->GetNetworkByIdentifier("NOPE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().Message(),
      "get network by identifier failed: rpc error: code = NotFound desc = network not found");
  EXPECT_EQ(pv::StatusCode(missing.error()), grpc::StatusCode::NOT_FOUND);

  EXPECT_EQ(*client->GetNetworkNameByUUID("u-b"), "b");
  auto none = client->GetNetworkNameByUUID("nobody");
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, "") << "an answer without a network";

  EXPECT_EQ(client->UpdateEndpoint("10.8.0.1:9091").Message(), "current network not connected");
  EXPECT_TRUE(control->Calls("UpdateMemberEndpoint").empty());
  EXPECT_THAT(client->Login(), IsOk());
}

// The channel's service config enables client-side health checking, so a connected server that
// reports not serving keeps the channel out of READY and calls fail UNAVAILABLE.
TEST_F(ClientTest, ReadyOnlyWhileTheServerReportsServing) {
  control->SetServing(false);
  MakeClient();
  // The connection comes up, but its health watch says not serving.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(client->GetGrpcStatus());
  EXPECT_EQ(pv::StatusCode(client->UpdateVersion("x")), grpc::StatusCode::UNAVAILABLE);
  control->SetServing(true);
  EXPECT_TRUE(Eventually([&] { return client->GetGrpcStatus(); }));
  EXPECT_THAT(client->UpdateVersion("y"), IsOk());
}

// The dial returns at once without connecting, so construction succeeds even with nothing
// listening on the port.
TEST_F(ClientTest, AnUnreachableControlPlaneStillGivesAClient) {
  int port = control->Port();
  control->Shutdown();
  auto opts = Options();
  opts[0] = WithAddress("127.0.0.1:" + std::to_string(port));
  auto c = NewClient(std::move(opts));
  ASSERT_THAT(c, IsOk());
  client = std::move(*c);
  EXPECT_EQ(client->Metadata().at("mac-bin"), "");
  // The monitor's first waits, in virtual time.
  const std::string first = "Connection not ready, waiting 1.5s before retry";
  ASSERT_TRUE(Eventually([&] { return LoggedLine(first); }));
  EXPECT_FALSE(client->GetGrpcStatus());
  // Advancing the virtual clock by the first 1.5 s wait makes the monitor log its next wait, 2.25
  // s, which is 1.5 times the previous one.
  clock.Advance(1500ms);
  ASSERT_TRUE(
      Eventually([&] { return LoggedLine("Connection not ready, waiting 2.25s before retry"); }));
}

TEST_F(ClientTest, CloseEndsTheTasksAndLaterCallsFailAtOnce) {
  MakeClient();
  ASSERT_TRUE(Eventually([&] { return client->GetGrpcStatus(); }));
  // Close cancels the client context and stops the stream before logging the connection's end.
  ASSERT_THAT(client->Close(), IsOk());
  EXPECT_TRUE(LoggedLine("stream canceled"));
  EXPECT_TRUE(LoggedLine("conn closed"));
  EXPECT_FALSE(LoggedLine("network closed")) << "no network was joined";
  // The closed flag makes the second Close return at once.
  EXPECT_THAT(client->Close(), IsOk());
  auto t0 = std::chrono::steady_clock::now();
  // The client context has ended, so the call fails at once rather than after its 10 s time-out.
  EXPECT_FALSE(client->UpdateName("late").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace hubcli::testing
