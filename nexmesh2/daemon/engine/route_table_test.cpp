/*
 * Tests RouteTable through a fixture that plays the daemon's part. Each edit's delete list is
 * erased from a set of prefix texts that mirrors the kernel's routes, then each add is inserted
 * and confirmed with Installed, unless the test has put it in `refuse`. The cases cover candidate
 * ranking, merging by Add, replacing by Set and removal by Delete. They also cover kernel routes
 * asked for once per prefix, longest-prefix resolution, per-node source sets and entries whose id
 * fails the check. Build makes a new table on every call, so table-driven cases share no state.
 */
#include "nexmesh2/daemon/engine/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace nexmesh2::daemon::engine {
namespace {

// Both helpers dereference the parse result unchecked, so every text a test passes must be a valid
// prefix or address.
Prefix P(const std::string& s) { return *Prefix::Parse(s); }
Addr A(const std::string& s) { return *Addr::Parse(s); }

// Ids are stand-ins ("a", "b"); one with a '0' in it does not decode.
base::Error CheckID(const std::string& id) {
  // Rejects exactly the ids that contain a '0' character and accepts every other, so the ids "a",
  // "b" and "c" are valid and an id with a '0' takes the invalid path.
  return id.find('0') == std::string::npos ? base::Error()
                                           : base::New("invalid base58 digit ('0')");
}

// A route entry written as text for table-driven cases; ToEntry parses it into a RouteEntry.
struct Entry {
  std::string id;
  std::vector<std::string> addrs;
  std::vector<std::pair<std::string, uint8_t>> routes;
};

RouteEntry ToEntry(const Entry& e) {
  RouteEntry r{e.id, {}, {}};
  for (const auto& a : e.addrs) r.Addrs.push_back(P(a));
  // Routes is a map, so a prefix listed twice keeps the priority of its last mention.
  for (const auto& [p, prio] : e.routes) r.Routes[P(p)] = prio;
  return r;
}

// The table, with kernel routes the way the kernel keeps them: the test
// applies each edit as the daemon does.
class RouteTableTest : public ::testing::Test {
 protected:
  // Replaces the table and empties the kernel set before building, so the returned first edit is
  // applied to an empty kernel.
  RouteEdit Build(const std::vector<Entry>& entries) {
    table = std::make_unique<RouteTable>(CheckID);
    kernel.clear();
    std::vector<RouteEntry> es;
    for (const auto& e : entries) es.push_back(ToEntry(e));
    return Apply(table->Build(std::move(es)));
  }
  // Deletes go before adds, the order RouteEdit asks for. A refused add is skipped without
  // Installed, so the table keeps it unconfirmed and asks again. The insert check catches a route
  // asked for while the kernel set already holds it.
  RouteEdit Apply(RouteEdit e) {
    for (const auto& k : e.del) kernel.erase(k.prefix.String());
    for (const auto& k : e.add) {
      if (refuse.count(k.prefix.String())) continue;
      EXPECT_TRUE(kernel.insert(k.prefix.String()).second) << "asked twice: " << k.prefix.String();
      table->Installed(k.prefix);
    }
    return e;
  }
  // The prefix's candidates as "id:priority" texts.
  std::vector<std::string> Candidates(const std::string& prefix) {
    // Scans the whole Snapshot for the parsed prefix; a prefix that is absent yields an empty
    // list, just like one with no candidates.
    for (const auto& [p, list] : table->Snapshot()) {
      if (p != P(prefix)) continue;
      std::vector<std::string> out;
      for (const auto& r : list) out.push_back(r.id + ":" + std::to_string(r.priority));
      return out;
    }
    return {};
  }
  static std::vector<std::string> Texts(const std::vector<KernelRoute>& ks) {
    std::vector<std::string> out;
    for (const auto& k : ks)
      out.push_back(k.id + (k.addr ? " addr " : " route ") + k.prefix.String());
    // Sorting makes the comparison independent of the order in which an edit lists its routes.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<RouteTable> table;
  std::set<std::string> kernel, refuse;
};

TEST_F(RouteTableTest, CandidatesRankByPriorityThenEntryOrder) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"higher first whatever the order",
       {{"b", {}, {{"192.168.1.0/24", 100}}}, {"a", {}, {{"192.168.1.0/24", 200}}}},
       "192.168.1.0/24",
       {"a:200", "b:100"}},
      {"equal priorities keep entry order",
       {{"b", {}, {{"192.168.1.0/24", 200}}}, {"a", {}, {{"192.168.1.0/24", 200}}}},
       "192.168.1.0/24",
       {"b:200", "a:200"}},
      {"an address replaces an earlier router's list",
       {{"a", {}, {{"10.1.0.9/32", 200}}}, {"b", {"10.1.0.9/32"}, {}}},
       "10.1.0.9/32",
       {"b:255"}},
      {"a router after the address owner ranks below it",
       {{"b", {"10.1.0.9/32"}, {}}, {"a", {}, {{"10.1.0.9/32", 200}}}},
       "10.1.0.9/32",
       {"b:255", "a:200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Build starts each case from a new table, so earlier cases leave no candidates behind.
    Build(c.entries);
    EXPECT_EQ(Candidates(c.prefix), c.want);
  }
}

TEST_F(RouteTableTest, AddMergesSetReplacesDeleteRemoves) {
  auto first = Build({{"a", {"10.1.0.2/32"}, {{"192.168.1.0/24", 200}}}});
  EXPECT_EQ(Texts(first.add),
            (std::vector<std::string>{"a addr 10.1.0.2/32", "a route 192.168.1.0/24"}));
  EXPECT_EQ(first.named, std::vector<std::string>{"a"});

  // An address already held adds nothing; a route already held changes
  // priority; kernel routes in place are not asked for again.
  auto e = Apply(table->Add("a", {P("10.1.0.2/32")}, {{P("192.168.1.0/24"), 150}}));
  EXPECT_TRUE(e.add.empty());
  auto entries = table->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Addrs.size(), 1u);
  EXPECT_EQ(entries[0].Routes.at(P("192.168.1.0/24")), 150);
  EXPECT_EQ(Candidates("192.168.1.0/24"), std::vector<std::string>{"a:150"});
  // The same Set twice: the first pass changes nothing against the Add before it, and the second
  // shows Set is idempotent.
  for (int i = 0; i < 2; ++i) {
    e = Apply(table->Set("a", {P("10.1.0.2/32")}, {{P("192.168.1.0/24"), 150}}));
    EXPECT_TRUE(e.add.empty() && e.del.empty());
  }

  // Fewer routes: the prefix leaves the table, its kernel route stays.
  e = Apply(table->Set("a", {P("10.1.0.2/32")}, {}));
  EXPECT_TRUE(Candidates("192.168.1.0/24").empty());
  EXPECT_TRUE(e.del.empty());
  // Set drops the prefix from the table but asks for no delete, so the kernel set still holds the
  // route.
  EXPECT_TRUE(kernel.count("192.168.1.0/24"));

  // An id without entries: nothing deleted.
  e = Apply(table->Delete("b"));
  EXPECT_TRUE(e.del.empty() && e.unnamed.empty());
  // The entry's own routes go; the one it no longer holds is not its own.
  e = Apply(table->Delete("a"));
  EXPECT_EQ(Texts(e.del), std::vector<std::string>{"a addr 10.1.0.2/32"});
  EXPECT_EQ(e.unnamed, std::vector<std::string>{"a"});
  EXPECT_TRUE(table->Entries().empty());
  EXPECT_TRUE(table->Snapshot().empty());
  // The route left behind by the earlier Set survives Delete, since no entry names it any more.
  EXPECT_EQ(kernel, std::set<std::string>{"192.168.1.0/24"});
  EXPECT_FALSE(table->IsMember("a"));
}

TEST_F(RouteTableTest, KernelRoutesFollowEditsOncePerPrefix) {
  Build({{"a", {"10.1.0.2/32"}, {}}});
  // One route per call: every call asks just for its own route.
  for (int i = 0; i < 3000; ++i) {
    const std::string r =
        "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
    auto e = Apply(table->Add("a", {}, {{P(r), 200}}));
    ASSERT_EQ(Texts(e.add), std::vector<std::string>{"a route " + r});
  }
  EXPECT_EQ(kernel.size(), 3001u);

  // A route the kernel refused is asked for again by the next edit of its
  // prefix; one it took is not.
  refuse = {"192.168.9.0/24"};
  // The route is refused, so it is never confirmed. The next Add changes its priority from 100 to
  // 120, which touches the prefix, and only that route is asked for again; b's address went in and
  // is not.
  auto e = Apply(table->Add("b", {P("10.1.0.3/32")}, {{P("192.168.9.0/24"), 100}}));
  EXPECT_EQ(Texts(e.add),
            (std::vector<std::string>{"b addr 10.1.0.3/32", "b route 192.168.9.0/24"}));
  refuse.clear();
  e = Apply(table->Add("b", {P("10.1.0.3/32")}, {{P("192.168.9.0/24"), 120}}));
  EXPECT_EQ(Texts(e.add), std::vector<std::string>{"b route 192.168.9.0/24"});

  // Two routers of one prefix: deleting one keeps the prefix routed, in
  // the table and in the kernel (deleted with the entry, asked back).
  Apply(table->Add("b", {}, {{P("192.168.1.0/24"), 100}}));
  Apply(table->Add("a", {}, {{P("192.168.1.0/24"), 200}}));
  EXPECT_EQ(Candidates("192.168.1.0/24"), (std::vector<std::string>{"a:200", "b:100"}));
  e = Apply(table->Delete("a"));
  EXPECT_EQ(e.del.size(), 3002u);
  EXPECT_EQ(Texts(e.add), std::vector<std::string>{"b route 192.168.1.0/24"});
  EXPECT_EQ(Candidates("192.168.1.0/24"), std::vector<std::string>{"b:100"});
  EXPECT_EQ(kernel, (std::set<std::string>{"10.1.0.3/32", "192.168.1.0/24", "192.168.9.0/24"}));
}

TEST_F(RouteTableTest, DestinationsResolveToTheMostSpecificPrefix) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> want;  // destination -> id
  } cases[] = {
      {"members and a routed subnet",
       {{"a", {"10.1.0.2/32"}, {}}, {"b", {"10.1.0.3/32"}, {{"192.168.0.0/16", 200}}}},
       {{"10.1.0.2", "a"}, {"192.168.7.7", "b"}, {"10.1.0.3", "b"}, {"10.9.9.9", ""}}},
      {"a member inside a subnet another member routes, router first",
       {{"a", {"10.1.0.2/32"}, {{"10.1.0.0/24", 200}}}, {"b", {"10.1.0.7/32"}, {}}},
       {{"10.1.0.7", "b"}, {"10.1.0.8", "a"}, {"10.1.0.2", "a"}}},
      {"the same, the member's entry first",
       {{"b", {"10.1.0.7/32"}, {}}, {"a", {"10.1.0.2/32"}, {{"10.1.0.0/24", 200}}}},
       {{"10.1.0.7", "b"}, {"10.1.0.8", "a"}}},
      {"nested subnets of different routers, and IPv6",
       {{"a", {}, {{"192.168.0.0/16", 200}, {"fd00::/8", 200}}},
        {"b", {}, {{"192.168.7.0/24", 200}, {"fd00:7::/32", 200}}},
        {"c", {}, {{"0.0.0.0/0", 100}}}},
       {{"192.168.7.9", "b"},
        {"192.168.8.9", "a"},
        {"172.16.0.1", "c"},
        {"fd00:7::1", "b"},
        {"fd00:8::1", "a"},
        {"fe80::1", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.entries);
    for (const auto& [dst, id] : c.want) EXPECT_EQ(table->Resolve(A(dst)), id) << dst;
  }
}

TEST_F(RouteTableTest, ANodeMaySendFromItsAddressesAndRoutesOnly) {
  Build({{"a", {"10.1.0.2/32"}, {{"192.168.1.0/24", 200}, {"10.1.0.2/32", 100}}},
         {"b", {"10.1.0.3/32"}, {}}});
  auto a = table->SourcesOf("a");
  auto may = [&](const char* src) { return a->Contains(A(src)); };
  EXPECT_TRUE(may("10.1.0.2"));
  EXPECT_TRUE(may("192.168.1.77"));
  EXPECT_FALSE(may("10.1.0.3"));  // b's
  EXPECT_FALSE(may("192.168.2.1"));
  EXPECT_FALSE(may("8.8.8.8"));
  // The IPv4-mapped IPv6 form of a's address does not match its IPv4 prefix.
  EXPECT_FALSE(may("::ffff:10.1.0.2"));

  // The address stays while one of its two mentions does.
  Apply(table->Set("a", {P("10.1.0.2/32")}, {}));
  EXPECT_TRUE(may("10.1.0.2"));
  EXPECT_FALSE(may("192.168.1.77"));
  Apply(table->Delete("a"));
  // The set fetched before the edits reflects the Delete, so a caller may hold it across edits.
  EXPECT_FALSE(may("10.1.0.2"));
  // Sources asked for before a node's entries came follow them too.
  auto c = table->SourcesOf("c");
  EXPECT_FALSE(c->Contains(A("fd00::5")));
  Apply(table->Add("c", {P("fd00::5/128")}, {}));
  EXPECT_TRUE(c->Contains(A("fd00::5")));
  // A /128 covers that single address only.
  EXPECT_FALSE(c->Contains(A("fd00::6")));
}

TEST_F(RouteTableTest, AnUndecodableIdIsSkippedButKept) {
  auto e = Build({{"not-base58-0OIl", {"10.1.0.5/32"}, {}}, {"a", {"10.1.0.2/32"}, {}}});
  ASSERT_EQ(e.invalid.size(), 1u);
  EXPECT_EQ(e.invalid[0].first, "not-base58-0OIl");
  EXPECT_EQ(e.invalid[0].second.Message(), "invalid base58 digit ('0')");
  EXPECT_EQ(e.named, std::vector<std::string>{"a"});
  // The skipped entry's address is not asked for as a kernel route, but its entry is still kept in
  // the list.
  EXPECT_EQ(Texts(e.add), std::vector<std::string>{"a addr 10.1.0.2/32"});
  EXPECT_EQ(table->Entries().size(), 2u);
  EXPECT_FALSE(table->IsMember("not-base58-0OIl"));
  EXPECT_TRUE(table->IsMember("a"));
  // The skipped entry's address is not in the prefix table, so it resolves to no id.
  EXPECT_EQ(table->Resolve(A("10.1.0.5")), "");
  EXPECT_FALSE(table->SourcesOf("not-base58-0OIl")->Contains(A("10.1.0.5")));
}

}  // namespace
}  // namespace nexmesh2::daemon::engine
