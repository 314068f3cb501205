// Route reconciliation: a sequence of membership messages into a fake
// daemon, each step with the daemon calls and log lines it must cause.
#include "tools/testing/hubcli_client_testing.h"

namespace hubcli::testing {
namespace {

using base::testing::IsOk;
using nexmesh2::protocol::Prefix;

// One member of a message: the node key it is stored under, its peer id, address and name.
struct M {
  std::string node, p2p, ip, name;
};
struct R {
  std::string prefix, gateway, p2p;
};

// Builds a stream message; a repeated node or prefix key overwrites the earlier entry, and each
// other member is keyed by its name and carries it as its name.
pv::StreamResponse Msg(std::vector<M> members, std::vector<R> routes = {}, int64_t code = 0,
                       std::vector<std::string> others = {}) {
  pv::StreamResponse r;
  r.set_code(code);
  for (const auto& m : members) {
    auto& om = (*r.mutable_members())[m.node];
    om.set_p2p_id(m.p2p);
    om.set_ip(m.ip);
    om.set_name(m.name);
  }
  for (const auto& rt : routes) {
    auto& ri = (*r.mutable_routes())[rt.prefix];
    ri.set_gateway(rt.gateway);
    ri.set_p2p_id(rt.p2p);
  }
  for (const auto& o : others) (*r.mutable_other_members())[o].set_name(o);
  return r;
}

// Dereferences the parse result, so it is only for prefixes written as valid literals.
Prefix P(const std::string& s) { return *Prefix::Parse(s); }

// A daemon call written as text: "add peerB [10.8.0.3/32 10.8.0.3/32] {192.168.10.0/24:200}".
std::string Text(const RouteCall& c) {
  std::string out = c.op + " " + c.id;
  if (c.op == "delete") return out;
  out += " [";
  for (size_t i = 0; i < c.addrs.size(); ++i) out += (i ? " " : "") + c.addrs[i].String();
  out += "] {";
  std::vector<std::string> rs;
  for (const auto& [p, prio] : c.routes) rs.push_back(p.String() + ":" + std::to_string(prio));
  // Routes are sorted by text so the string does not depend on the order the call's route set
  // yields them; addresses keep the order of the call.
  std::sort(rs.begin(), rs.end());
  for (size_t i = 0; i < rs.size(); ++i) out += (i ? " " : "") + rs[i];
  return out + "}";
}

class RoutesTest : public ClientFixture {};

TEST_F(RoutesTest, OnlyTheDifferenceReachesTheDaemon) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  auto d = Daemon(0);
  // These ping answers are what the final check waits for.
  d->SetPing("peerA", {std::chrono::milliseconds(3), {}});
  d->SetPing("peerB", {std::chrono::milliseconds(4), {}});

  const M m1{"n1", "peerA", "10.8.0.2", "m1"};
  const M m2{"n2", "peerB", "10.8.0.3", "m2"};
  const R viaM2{"192.168.10.0/24", "10.8.0.3", "peerB"};
  struct Step {
    std::string name;
    pv::StreamResponse msg;
    std::vector<std::string> calls;           // daemon calls, in order
    std::vector<std::string> logged = {};     // INFO or ERROR messages that must appear
    std::vector<std::string> notLogged = {};  // message prefixes that must not
  };
  std::vector<Step> steps = {
      {"first message: two adds, M2 with its route",
       Msg({m1, m2}, {viaM2}, 0, {"off1"}),
       {"add peerA [10.8.0.2/32] {}", "add peerB [10.8.0.3/32 10.8.0.3/32] {192.168.10.0/24:200}"},
       {"add peer route id: peerA,routes:addrs :10.8.0.2/32,",
        "add peer route id: peerB,routes:192.168.10.0/24,addrs :10.8.0.3/32,10.8.0.3/32,"}},
      {"the same message again",
       Msg({m1, m2}, {viaM2}, 0, {"off1"}),
       {},
       {},
       {"add peer", "set peer"}},
      {"M2 renamed",
       Msg({m1, {"n2", "peerB", "10.8.0.3", "m2b"}}, {viaM2}),
       {"set peerB [10.8.0.3/32 10.8.0.3/32] {192.168.10.0/24:200}"},
       {"set peer route id:peerB routes:192.168.10.0/24,addrs : 10.8.0.3/32, 10.8.0.3/32,"}},
      {"M1 gone",
       Msg({{"n2", "peerB", "10.8.0.3", "m2b"}}, {viaM2}),
       {"delete peerA"},
       {"delete peer route peerA"}},
      {"members and routes both empty: ignored", Msg({}, {}, 0, {"off2"}), {}, {}, {"members: "}},
      {"code 1: ignored", Msg({m1}, {}, 1, {"off3"}), {}, {}, {"members: "}},
      {"a member whose ip is not an address is skipped",
       Msg({{"n2", "peerB", "10.8.0.3", "m2b"},
            {"n3", "peerC", "10.8.0.x", "bad"},
            {"n4", "peerD", "10.8.0.4", "d"}},
           {viaM2}),
       {"add peerD [10.8.0.4/32] {}"}},
      {"a route whose key is not a prefix is skipped",
       Msg({{"n2", "peerB", "10.8.0.3", "m2b"}, {"n4", "peerD", "10.8.0.4", "d"}},
           {viaM2, {"not-a-prefix", "10.8.0.4", "peerD"}}),
       {}},
      {"two routes of one peer: one entry",
       Msg({{"n2", "peerB", "10.8.0.3", "m2b"}},
           {viaM2, {"10.1.0.0/16", "10.8.0.9", "peerE"}, {"10.2.0.0/16", "10.8.0.10", "peerE"}}),
       // Adds go first, then deletes, then changes. The two routes come in
       // no particular order, so neither do the gateway addresses.
       {"add peerE [*] {10.1.0.0/16:200 10.2.0.0/16:200}", "delete peerD"}},
  };

  // Calls and log lines are cumulative, so each step looks only at what came after these counts.
  size_t seenCalls = 0;
  size_t seenLogs = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    client->handleStreamResponse(st.msg);
    auto calls = d->Calls();
    std::vector<std::string> got;
    for (size_t i = seenCalls; i < calls.size(); ++i) {
      std::string t = Text(calls[i]);
      // peerE's two gateways come from two routes in no fixed order, so its addresses are checked
      // apart from the call text.
      if (calls[i].id == "peerE") {
        // Both gateways, in either order.
        auto addrs = calls[i].addrs;
        std::sort(addrs.begin(), addrs.end(),
                  [](auto& a, auto& b) { return a.String() < b.String(); });
        EXPECT_EQ(addrs, (std::vector<Prefix>{P("10.8.0.10/32"), P("10.8.0.9/32")}));
        // Replaces the bracketed addresses so the rest of the text can be compared exactly.
        t = t.substr(0, t.find('[')) + "[*]" + t.substr(t.find(']') + 1);
      }
      got.push_back(t);
    }
    seenCalls = calls.size();
    EXPECT_EQ(got, st.calls);
    auto lines = Logged();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seenLogs),
                                   lines.end());
    seenLogs = lines.size();
    for (const auto& want : st.logged) EXPECT_THAT(fresh, ::testing::Contains(want));
    for (const auto& no : st.notLogged) {
      // rfind from position 0 matches only at the start, so this asserts the line does not begin
      // with the forbidden prefix.
      for (const auto& l : fresh) EXPECT_NE(l.rfind(no, 0), 0u) << l;
    }
    // Error lines are counted over the whole test: the member step leaves one and the route step
    // adds a second, hence 1 and 2.
    if (st.name.find("skipped") != std::string::npos) {
      EXPECT_EQ(Logged("ERROR").size(), st.name.find("route") != std::string::npos ? 2u : 1u);
    }
  }

  // The ignored messages left the records of the last change alone.
  auto cur = client->Current();
  ASSERT_TRUE(cur);
  // Routes and peers are recorded only when a step changes something; the last such step, with
  // peerE, had one member and three routes.
  EXPECT_EQ(cur->LocalPeers.size(), 1u);
  EXPECT_EQ(cur->Routes.size(), 3u);
  // Other members are replaced on every accepted message, changed or not; the ignored messages
  // with off2 and off3 left the empty set alone.
  ASSERT_EQ(cur->OtherMembers.size(), 0u) << "the last accepted message named none";
  auto old = client->GetOldRoute();
  // peerD was deleted by the last change, leaving peerB and peerE, sorted by id.
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].id, "peerB");
  EXPECT_EQ(old[0].name, "m2b");
  EXPECT_EQ(old[1].id, "peerE");
  // New peers are pinged at once.
  EXPECT_TRUE(Eventually(
      [&] { return client->GetPing("peerA") == 3ms && client->GetPing("peerB") == 4ms; }));
}

// The second message changes no route but still replaces the other members, giving 2; the code 1
// message is ignored, so they stay 2 and the daemon saw only the first add.
TEST_F(RoutesTest, OtherMembersFollowEveryAcceptedMessage) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  const M m1{"n1", "peerA", "10.8.0.2", "m1"};
  client->handleStreamResponse(Msg({m1}, {}, 0, {"o1"}));
  client->handleStreamResponse(Msg({m1}, {}, 0, {"o2", "o3"}));  // no route change
  EXPECT_EQ(client->Current()->OtherMembers.size(), 2u);
  client->handleStreamResponse(Msg({m1}, {}, 1, {"o4"}));
  EXPECT_EQ(client->Current()->OtherMembers.size(), 2u);
  EXPECT_EQ(Daemon(0)->Calls().size(), 1u);
}

TEST(RouteEntries, EqualLooksAtAddressesOneWayOnly) {
  addPeerRoutesHelper old{
      "p", {P("10.8.0.2/32"), P("10.8.0.3/32")}, {{P("10.1.0.0/16"), 200}}, "n"};
  struct Case {
    addPeerRoutesHelper now;
    bool equal;
  } cases[] = {
      {{"p", {P("10.8.0.3/32"), P("10.8.0.2/32")}, {{P("10.1.0.0/16"), 200}}, "n"}, true},
      {{"p", {P("10.8.0.2/32"), P("10.8.0.2/32")}, {{P("10.1.0.0/16"), 200}}, "n"}, true},
      {{"p", {P("10.8.0.2/32")}, {{P("10.1.0.0/16"), 200}}, "n"}, false},
      {{"p", {P("10.8.0.2/32"), P("10.8.0.9/32")}, {{P("10.1.0.0/16"), 200}}, "n"}, false},
      {{"p", {P("10.8.0.2/32"), P("10.8.0.3/32")}, {{P("10.1.0.0/16"), 100}}, "n"}, false},
      {{"p", {P("10.8.0.2/32"), P("10.8.0.3/32")}, {{P("10.2.0.0/16"), 200}}, "n"}, false},
      {{"p", {P("10.8.0.2/32"), P("10.8.0.3/32")}, {{P("10.1.0.0/16"), 200}}, "other"}, false},
      {{"q", {P("10.8.0.2/32"), P("10.8.0.3/32")}, {{P("10.1.0.0/16"), 200}}, "n"}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].now.Equal(old), cases[i].equal) << i;
  }
  EXPECT_TRUE(Equal(addPeerRoutesHelpers{old}, addPeerRoutesHelpers{old}));
  EXPECT_FALSE(Equal(addPeerRoutesHelpers{old}, addPeerRoutesHelpers{}));
  // sortFunc orders by id: p before q gives a negative result, q before p a positive one.
  EXPECT_LT(sortFunc(old, cases[7].now), 0);
  EXPECT_GT(sortFunc(cases[7].now, old), 0);
}

}  // namespace
}  // namespace hubcli::testing
