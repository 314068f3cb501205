// The development control plane driven through the node's own stubs.
#include "tools/devcontrol/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing.h"
#include "zarvexcloud/api/peer/service/v1/client.h"

namespace {

namespace pv = peer::service::v1;
using base::testing::IsOk;
using namespace std::chrono_literals;

class DevControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nets = tools::devcontrol::ParseNetworks(R"([
      {"uuid": "u-1", "id": 41, "name": "lab", "identifier": "LAB1", "prefix": "10.8.0.0/16",
       "relays": ["/dns4/relay.example/tcp/4001/p2p/QmRelay"],
       "routes": [{"prefix": "192.168.5.0/24", "node_id": "node-b"}]}])");
    ASSERT_THAT(nets, IsOk());
    server_ = std::make_unique<tools::devcontrol::Server>(*nets);
    ASSERT_THAT(server_->Start("127.0.0.1:0"), IsOk());
    channel_ = grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials());
    client_ = pv::NewPeerClient(channel_);
  }

  static pv::CallOptions As(const std::string& node) {
    pv::CallOptions o;
    o.metadata = {{"node_id-bin", node},
                  {"name-bin", "名字 " + node},
                  {"os-bin", "linux"},
                  {"log_record_id", "7"}};
    o.timeout = 5s;
    return o;
  }

  std::unique_ptr<tools::devcontrol::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pv::PeerClient> client_;
};

TEST_F(DevControlTest, JoinRecordsMetadataAndPushesMembersAndRoutes) {
  auto ctx = base::Context::Background();
  for (const char* node : {"node-a", "node-b"}) {
    pv::JoinNetworkRequest jr;
    jr.set_uuid("u-1");
    auto r = client_->JoinNetwork(ctx, jr, As(node));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status(), "online");
    EXPECT_EQ(r->network_id(), 41);
    EXPECT_GT(r->log_record_id(), 0);
    EXPECT_THAT(r->ip(), ::testing::EndsWith("/16"));
    EXPECT_EQ(r->relays_size(), 1);
    pv::UpdateMemberP2PIDRequest p;
    p.set_network_id(41);
    p.set_p2p_id(std::string("peer-") + node);
    ASSERT_THAT(client_->UpdateMemberP2PID(ctx, p, As(node)), IsOk());
  }
  // Binary metadata arrives decoded, plain keys unchanged.
  auto joins = server_->Calls("JoinNetwork");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].metadata.at("node_id-bin"), "node-a");
  EXPECT_EQ(joins[0].metadata.at("name-bin"), "名字 node-a");
  EXPECT_EQ(joins[0].metadata.at("log_record_id"), "7");

  auto stream = client_->Stream(ctx, As("node-a"));
  ASSERT_THAT(stream, IsOk());
  pv::StreamRequest sr;
  sr.set_network_id(41);
  ASSERT_THAT((*stream)->Send(sr), IsOk());
  auto resp = (*stream)->Recv();
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->code(), 0);
  ASSERT_EQ(resp->members().size(), 1u);  // the other member only
  EXPECT_EQ(resp->members().at("node-b").p2p_id(), "peer-node-b");
  ASSERT_EQ(resp->routes().size(), 1u);
  EXPECT_EQ(resp->routes().at("192.168.5.0/24").p2p_id(), "peer-node-b");
  EXPECT_EQ(resp->routes().at("192.168.5.0/24").gateway(), resp->members().at("node-b").ip());

  // Send after CloseSend fails; the stream still delivers the server's end.
  ASSERT_THAT((*stream)->CloseSend(), IsOk());
  EXPECT_FALSE((*stream)->Send(sr).ok());
  auto end = (*stream)->Recv();
  EXPECT_TRUE(base::Is(end.error(), pv::ErrEOF)) << end.error().Message();
}

TEST_F(DevControlTest, ErrorsComeBackUnchanged) {
  auto ctx = base::Context::Background();
  pv::GetNetworkByIdentifierRequest q;
  q.set_identifier("NOPE");
  auto r = client_->GetNetworkByIdentifier(ctx, q, As("node-a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(pv::StatusCode(r.error()), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r.error().Message(), "rpc error: code = NotFound desc = network not found");

  server_->SetFault("UpdateName", {grpc::StatusCode::UNAVAILABLE, "down", 0ms});
  auto u = client_->UpdateName(ctx, pv::UpdateNameRequest(), As("node-a"));
  EXPECT_EQ(pv::StatusCode(u.error()), grpc::StatusCode::UNAVAILABLE);

  // A delayed method runs into the call's time-out.
  server_->SetFault("UpdateVersion", {grpc::StatusCode::OK, "", 2000ms});
  auto opts = As("node-a");
  opts.timeout = 100ms;
  auto v = client_->UpdateVersion(ctx, pv::UpdateVersionRequest(), opts);
  EXPECT_EQ(pv::StatusCode(v.error()), grpc::StatusCode::DEADLINE_EXCEEDED);

  // An unknown uuid answers without a network.
  pv::GetNetworkByUUIDRequest g;
  g.set_uuid("missing");
  auto n = client_->GetNetworkByUUID(ctx, g, As("node-a"));
  ASSERT_THAT(n, IsOk());
  EXPECT_FALSE(n->has_network());
}

TEST_F(DevControlTest, StreamEndedByServerOrCancelledFailsRecv) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s1 = client_->Stream(ctx, As("node-a"));
  ASSERT_THAT(s1, IsOk());
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5s));
  server_->EndStreams();
  auto r = (*s1)->Recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(pv::StatusCode(r.error()), grpc::StatusCode::CANCELLED);

  auto s2 = client_->Stream(ctx, As("node-a"));
  ASSERT_THAT(s2, IsOk());
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5s));
  cancel();
  EXPECT_EQ(pv::StatusCode((*s2)->Recv().error()), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server_->WaitForOpenStreams(0, 5s));
}

// A frozen member leaves the members and routes of the others' stream for
// their other members; a server stopped and started again keeps its
// members and their addresses, as a restarted control plane does.
TEST_F(DevControlTest, FrozenMembersAndARestartThatKeepsTheTables) {
  auto ctx = base::Context::Background();
  std::map<std::string, std::string> ips;
  for (const char* node : {"node-a", "node-b"}) {
    pv::JoinNetworkRequest jr;
    jr.set_uuid("u-1");
    auto r = client_->JoinNetwork(ctx, jr, As(node));
    ASSERT_THAT(r, IsOk());
    ips[node] = r->ip();
    pv::UpdateMemberP2PIDRequest p;
    p.set_network_id(41);
    p.set_p2p_id(std::string("peer-") + node);
    ASSERT_THAT(client_->UpdateMemberP2PID(ctx, p, As(node)), IsOk());
  }
  auto ask = [&]() -> base::Result<pv::StreamResponse> {
    auto stream = client_->Stream(ctx, As("node-a"));
    if (!stream.ok()) return stream.error();
    pv::StreamRequest sr;
    sr.set_network_id(41);
    if (auto err = (*stream)->Send(sr)) return err;
    auto r = (*stream)->Recv();
    (void)(*stream)->CloseSend();
    return r;
  };
  EXPECT_FALSE(server_->Freeze("node-x", true));
  ASSERT_TRUE(server_->Freeze("node-b", true));
  auto frozen = ask();
  ASSERT_THAT(frozen, IsOk());
  EXPECT_TRUE(frozen->members().empty());
  EXPECT_TRUE(frozen->routes().empty()) << "a frozen gateway serves no route";
  ASSERT_EQ(frozen->other_members().count("node-b"), 1u);
  EXPECT_EQ(frozen->other_members().at("node-b").status(), "frozen");

  ASSERT_TRUE(server_->Freeze("node-b", false));
  server_->Shutdown();
  EXPECT_FALSE(ask().ok()) << "nothing serves while it is down";
  ASSERT_THAT(server_->Start("127.0.0.1:" + std::to_string(server_->Port())), IsOk());
  // A new channel: the old one waits out its reconnect back-off.
  client_ = pv::NewPeerClient(
      grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials()));
  auto back = ask();
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->members().count("node-b"), 1u);
  EXPECT_EQ(back->members().at("node-b").ip() + "/16", ips["node-b"]);
  EXPECT_EQ(back->routes().size(), 1u);
  // Joining again keeps the address it had.
  pv::JoinNetworkRequest jr;
  jr.set_uuid("u-1");
  auto again = client_->JoinNetwork(ctx, jr, As("node-a"));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->ip(), ips["node-a"]);
}

// A second server from the same state file (a restarted devcontrol) knows
// every member as the first left it: addresses, peer ids, names, frozen
// marks; new members get fresh addresses and log record ids go on rising.
TEST_F(DevControlTest, StateFileCarriesMembersIntoANewServer) {
  const std::string dir = ::testing::TempDir() + "devcontrol_state_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.json";
  auto nets = tools::devcontrol::ParseNetworks(R"([
      {"uuid": "u-1", "id": 41, "name": "lab", "identifier": "LAB1", "prefix": "10.8.0.0/16",
       "routes": [{"prefix": "192.168.5.0/24", "node_id": "node-b"}]}])");
  ASSERT_THAT(nets, IsOk());
  auto ctx = base::Context::Background();
  auto join = [&](pv::PeerClient& c, const char* node) {
    pv::JoinNetworkRequest jr;
    jr.set_uuid("u-1");
    auto r = c.JoinNetwork(ctx, jr, As(node));
    EXPECT_THAT(r, IsOk());
    pv::UpdateMemberP2PIDRequest p;
    p.set_network_id(41);
    p.set_p2p_id(std::string("peer-") + node);
    EXPECT_THAT(c.UpdateMemberP2PID(ctx, p, As(node)), IsOk());
    return r.ok() ? *r : pv::JoinNetworkResponse{};
  };
  std::map<std::string, pv::JoinNetworkResponse> first;
  {
    tools::devcontrol::Server a(*nets);
    ASSERT_THAT(a.UseStateFile(state), IsOk());
    ASSERT_THAT(a.Start("127.0.0.1:0"), IsOk());
    auto c =
        pv::NewPeerClient(grpc::CreateChannel(a.Address(), grpc::InsecureChannelCredentials()));
    for (const char* node : {"node-a", "node-b", "node-c"}) first[node] = join(*c, node);
    ASSERT_TRUE(a.Freeze("node-c", true));
    // Ended as by kill -9: nothing more is written than what each change wrote.
  }
  EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));

  tools::devcontrol::Server b({});  // networks from the file alone
  ASSERT_THAT(b.UseStateFile(state), IsOk());
  ASSERT_THAT(b.Start("127.0.0.1:0"), IsOk());
  auto c = pv::NewPeerClient(grpc::CreateChannel(b.Address(), grpc::InsecureChannelCredentials()));
  auto stream = c->Stream(ctx, As("node-a"));
  ASSERT_THAT(stream, IsOk());
  pv::StreamRequest sr;
  sr.set_network_id(41);
  ASSERT_THAT((*stream)->Send(sr), IsOk());
  auto resp = (*stream)->Recv();
  ASSERT_THAT(resp, IsOk());
  ASSERT_EQ(resp->members().count("node-b"), 1u);
  EXPECT_EQ(resp->members().at("node-b").ip() + "/16", first["node-b"].ip());
  EXPECT_EQ(resp->members().at("node-b").p2p_id(), "peer-node-b");
  EXPECT_EQ(resp->members().at("node-b").name(), "名字 node-b");
  EXPECT_EQ(resp->routes().count("192.168.5.0/24"), 1u);
  ASSERT_EQ(resp->other_members().count("node-c"), 1u);
  EXPECT_EQ(resp->other_members().at("node-c").status(), "frozen");
  (void)(*stream)->CloseSend();

  auto d = join(*c, "node-d");
  for (const auto& [node, r] : first) {
    EXPECT_NE(d.ip(), r.ip()) << node;
    EXPECT_GT(d.log_record_id(), r.log_record_id()) << node;
  }
  EXPECT_EQ(join(*c, "node-a").ip(), first["node-a"].ip());
  std::filesystem::remove_all(dir);
}

// A state file that does not parse stops the server from using it and is
// left as it is; a network whose prefix changed starts with no members;
// a path that cannot be written fails at once.
TEST(DevControlState, BadFilesAndChangedNetworks) {
  const std::string dir = ::testing::TempDir() + "devcontrol_bad_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.json";
  auto nets = [](const char* prefix) {
    return *tools::devcontrol::ParseNetworks(
        fmt::format(R"([{{"uuid": "u-1", "id": 41, "prefix": "{}"}}])", prefix));
  };
  std::ofstream(state) << "{\"networks\": [";
  {
    tools::devcontrol::Server s(nets("10.8.0.0/16"));
    EXPECT_FALSE(s.UseStateFile(state).Message().empty());
  }
  std::ifstream in(state);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"networks\": [");

  std::ofstream(state) << R"({"networks": [{"uuid": "u-1", "id": 41, "prefix": "10.8.0.0/16",
      "next_host": 3, "members": [{"node_id": "n", "ip": "10.8.0.1", "online": true}]}]})";
  {
    tools::devcontrol::Server s(nets("10.9.0.0/24"));
    ASSERT_THAT(s.UseStateFile(state), IsOk());
    std::ifstream again(state);
    auto j = nlohmann::json::parse(again);
    EXPECT_EQ(j["networks"][0]["prefix"], "10.9.0.0/24");
    EXPECT_TRUE(j["networks"][0]["members"].empty()) << j.dump();
  }
  // A next address behind the stored members' is not handed out again.
  std::ofstream(state) << R"({"networks": [{"uuid": "u-1", "id": 41, "prefix": "10.8.0.0/16",
      "next_host": 1, "members": [{"node_id": "n", "ip": "10.8.0.5", "online": true}]}]})";
  {
    tools::devcontrol::Server s(nets("10.8.0.0/16"));
    ASSERT_THAT(s.UseStateFile(state), IsOk());
    ASSERT_THAT(s.Start("127.0.0.1:0"), IsOk());
    auto c =
        pv::NewPeerClient(grpc::CreateChannel(s.Address(), grpc::InsecureChannelCredentials()));
    pv::JoinNetworkRequest jr;
    jr.set_uuid("u-1");
    pv::CallOptions o;
    o.metadata = {{"node_id-bin", "other"}};
    o.timeout = 5s;
    auto r = c->JoinNetwork(base::Context::Background(), jr, o);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->ip(), "10.8.0.6/16");
  }
  tools::devcontrol::Server s(nets("10.8.0.0/16"));
  EXPECT_FALSE(s.UseStateFile(dir + "/missing/state.json").Message().empty());
  std::filesystem::remove_all(dir);
}

// A stream that cannot start fails at Stream() with the call's status, so a
// caller never holds a stream that was dead from the beginning.
TEST(PeerStream, OpenWithoutAServerFails) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    tools::devcontrol::Server probe({});
    ASSERT_THAT(probe.Start("127.0.0.1:0"), IsOk());
    port = probe.Port();
  }
  auto client = pv::NewPeerClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto s = client->Stream(base::Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(pv::StatusCode(s.error()), grpc::StatusCode::UNAVAILABLE) << s.error().Message();
}

TEST_F(DevControlTest, HeaderWaitsForTheServerAndAnyMessageTypeTravels) {
  auto ctx = base::Context::Background();
  pv::JoinNetworkRequest jr;
  jr.set_uuid("u-1");
  ASSERT_THAT(client_->JoinNetwork(ctx, jr, As("node-a")), IsOk());
  auto stream = client_->Stream(ctx, As("node-a"));
  ASSERT_THAT(stream, IsOk());
  auto& s = **stream;

  // The server sends its headers with its first message, which it sends in
  // answer to a request: Header waits until then.
  std::promise<base::Result<pv::Metadata>> header;
  auto got = header.get_future();
  std::thread waiter([&] { header.set_value(s.Header()); });
  EXPECT_EQ(got.wait_for(200ms), std::future_status::timeout);

  // SendMsg takes any message: a GetRequest's peer_id is field 1, int64,
  // as StreamRequest's network_id.
  pv::GetRequest asRequest;
  asRequest.set_peer_id(41);
  ASSERT_THAT(s.SendMsg(asRequest), IsOk());
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  waiter.join();
  EXPECT_THAT(got.get(), IsOk());
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 1, 5s));
  EXPECT_EQ(server_->Calls("StreamRequest")[0].request, "network_id: 41");

  // RecvMsg decodes into the message given.
  pv::StreamResponse resp;
  ASSERT_THAT(s.RecvMsg(&resp), IsOk());
  EXPECT_EQ(resp.code(), 0);
  EXPECT_EQ(resp.relays_size(), 1);
}

TEST_F(DevControlTest, CloseSendAfterTheCallEndedFails) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = client_->Stream(ctx, As("node-a"));
  ASSERT_THAT(stream, IsOk());
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5s));
  cancel();
  EXPECT_FALSE((*stream)->Recv().ok());
  EXPECT_TRUE(base::Is((*stream)->CloseSend(), pv::ErrEOF));
  EXPECT_THAT((*stream)->CloseSend(), IsOk()) << "a second CloseSend does nothing";
  // Recv keeps reporting the end.
  EXPECT_EQ(pv::StatusCode((*stream)->Recv().error()), grpc::StatusCode::CANCELLED);
}

}  // namespace

namespace {

// The standard health service answers Check for the empty service name with
// SERVING (status 1), so the node's health-checked channel counts it ready.
TEST_F(DevControlTest, HealthServiceReportsServing) {
  grpc::GenericStub stub(channel_);
  grpc::CompletionQueue cq;
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice empty;  // HealthCheckRequest{service: ""} encodes to no bytes
  grpc::ByteBuffer req(&empty, 1);
  auto call = stub.PrepareUnaryCall(&cc, "/grpc.health.v1.Health/Check", req, &cq);
  call->StartCall();
  grpc::ByteBuffer resp;
  grpc::Status st;
  call->Finish(&resp, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(resp.Dump(&slices).ok());
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// The program as later tests use it: started on loopback port 0, it prints
// its address first, serves, and stops on SIGTERM.
TEST(DevControlProgram, ServesOnLoopbackAndStopsOnSigterm) {
  char dir[] = "/tmp/devcontrol-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/nets.json";
  {
    std::ofstream out(file);
    out << R"([{"uuid": "u-9", "id": 9, "name": "n", "identifier": "NINE", "prefix": "10.20.0.0/24"}])";
  }
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    execl(DEVCONTROL_PATH, DEVCONTROL_PATH, "--listen", "127.0.0.1:0", "--networks", file.c_str(),
          nullptr);
    _exit(127);
  }
  close(pipefd[1]);
  FILE* out = fdopen(pipefd[0], "r");
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  std::string first(line);
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  std::string addr = first.substr(strlen("listening on "));
  addr.erase(addr.find_last_not_of("\r\n") + 1);

  auto client = pv::NewPeerClient(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  pv::GetNetworkByIdentifierRequest q;
  q.set_identifier("NINE");
  pv::CallOptions opts;
  opts.timeout = 5s;
  auto r = client->GetNetworkByIdentifier(base::Context::Background(), q, opts);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->uuid(), "u-9");
  // It prints what it does.
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  EXPECT_THAT(std::string(line), ::testing::StartsWith("GetNetworkByIdentifier"));

  client.reset();
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(out);
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
