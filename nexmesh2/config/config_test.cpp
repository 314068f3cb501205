/*
 * Tests the configuration record's defaulting, its private-key text form and its JSON file form.
 * FullConfig sets every JSON field to a non-default value, so the defaulting tests can compare
 * ToJSON output before and after DefaultConfig, and SaveTest can check the exact file text. The
 * key tests take a generated key through MarshalText and UnmarshalText and back to PrivKey. They
 * also feed in invalid base58 to check each error message and that the stored bytes stay as they
 * were.
 */
#include "nexmesh2/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "libp2p/core/peer_id.h"

namespace nexmesh2::config {
namespace {

namespace fs = std::filesystem;
using base::testing::HasMessage;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Dereferences the parse result without a check, so it is only for literal prefixes known to
// parse.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

// Each field DefaultConfig could fill holds a value it must keep. MTU 1 and StreamNum 1 are the
// smallest values kept. The key bytes {0, 0, 1} need not be a real key, because DefaultConfig does
// not check a supplied key.
Config FullConfig() {
  Config c;
  c.ProviderServers = {"https://p.example"};
  c.TUNName = "tun3";
  c.MTU = 1;
  c.LocalAddr = P("10.1.0.7/16");
  c.Metric = 500;
  c.EnableBroadcastForward = true;
  c.PeerID = "id";
  c.PrivateKey = std::make_shared<PrivateKey>(std::vector<uint8_t>{0, 0, 1});
  c.ListenAddrs = {"/ip4/0.0.0.0/tcp/4001"};
  c.Bootstraps = {"/ip4/1.2.3.4/tcp/1/p2p/QmX"};
  c.Relays = {"/ip4/5.6.7.8/tcp/1/p2p/QmY"};
  c.StreamNum = 1;
  c.EnableMdns = true;
  c.EnableNATMap = true;
  c.LogLevel = {{"swarm2", "info"}};
  Peer p;
  p.ID = "QmPeer";
  p.Addrs = {P("10.1.0.8/32")};
  p.Routes = {{P("192.168.1.0/24"), 200}, {P("10.9.0.0/16"), 200}};
  c.Peers = {p};
  c.LogConfigs = {{"console", "stderr", "debug", "json", true}};
  c.PProf = "127.0.0.1:6060";
  return c;
}

TEST(DefaultConfigTest, FillsAnEmptyRecord) {
  Config c;
  ASSERT_THAT(DefaultConfig(c), IsOk());
  EXPECT_THAT(c.ProviderServers, ElementsAre(DefaultProviderServer()));
  EXPECT_EQ(c.TUNName, "zav2e0");
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(c.StreamNum, 5);
  EXPECT_EQ(c.LocalAddr.String(), "172.16.0.1/32");
  EXPECT_EQ(c.Bootstraps, DefaultBootstrapPeers());
  // Pins the default bootstrap list at five entries as well as its equality with
  // DefaultBootstrapPeers.
  EXPECT_EQ(c.Bootstraps.size(), 5u);
  EXPECT_EQ(c.LogLevel, (std::map<std::string, std::string>{{"p2p-holepunch", "debug"}}));
  EXPECT_THAT(c.ListenAddrs, ElementsAre("/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0/ws",
                                         "/ip4/0.0.0.0/udp/0/quic-v1", "/ip6/::/tcp/0",
                                         "/ip6/::/tcp/0/ws", "/ip6/::/udp/0/quic-v1"));
  EXPECT_FALSE(c.EnableMdns);
  EXPECT_EQ(c.Metric, 0u);
  // The generated key and its peer id agree.
  ASSERT_NE(c.PrivateKey, nullptr);
  auto priv = c.PrivateKey->PrivKey();
  ASSERT_THAT(priv, IsOk());
  // The peer id must be the one derived from the generated key's public half, and it must begin
  // with the prefix that Ed25519 peer ids have in their base58 text.
  EXPECT_EQ(c.PeerID, libp2p::core::PeerId::FromPublicKey(priv->GetPublic()).ToString());
  EXPECT_THAT(c.PeerID, StartsWith("12D3KooW"));
}

TEST(DefaultConfigTest, LeavesSetFieldsAlone) {
  Config c = FullConfig();
  // ToJSON covers every field except TUNFileDescriptor, so equal strings before and after show
  // DefaultConfig changed no JSON field.
  const std::string before = c.ToJSON();
  ASSERT_THAT(DefaultConfig(c), IsOk());
  EXPECT_EQ(c.ToJSON(), before);
  // A supplied key is not checked, and no peer id is derived for it.
  Config k;
  k.PrivateKey = std::make_shared<PrivateKey>(std::vector<uint8_t>{1, 2, 3});
  ASSERT_THAT(DefaultConfig(k), IsOk());
  // PeerID is filled only together with a generated key, so a supplied key leaves it empty.
  EXPECT_EQ(k.PeerID, "");
  // A second pass changes nothing.
  Config twice;
  ASSERT_THAT(DefaultConfig(twice), IsOk());
  const std::string once = twice.ToJSON();
  ASSERT_THAT(DefaultConfig(twice), IsOk());
  // On the second pass every field is already filled, including the key from the first pass, so no
  // new key is generated and nothing changes.
  EXPECT_EQ(twice.ToJSON(), once);
}

TEST(DefaultConfigTest, Thresholds) {
  struct Case {
    int mtu, stream;
    int want_mtu, want_stream;
  };
  // Zero and negative values both count as unset: MTU -5 becomes 1420 and StreamNum -1 becomes 5.
  // The value 1 is kept. ListenAddrs and LogLevel are set to show that a present list or map is
  // kept whole, with no "p2p-holepunch" entry merged in.
  for (const Case& t :
       {Case{0, 0, 1420, 5}, Case{-5, -1, 1420, 5}, Case{1, 1, 1, 1}, Case{9000, 8, 9000, 8}}) {
    Config c;
    c.MTU = t.mtu;
    c.StreamNum = t.stream;
    c.ListenAddrs = {"/ip4/127.0.0.1/tcp/1"};
    c.LogLevel = {{"autorelay", "warn"}};
    ASSERT_THAT(DefaultConfig(c), IsOk());
    EXPECT_EQ(c.MTU, t.want_mtu);
    EXPECT_EQ(c.StreamNum, t.want_stream);
    EXPECT_THAT(c.ListenAddrs, ElementsAre("/ip4/127.0.0.1/tcp/1"));
    EXPECT_EQ(c.LogLevel, (std::map<std::string, std::string>{{"autorelay", "warn"}}));
  }
}

TEST(PrivateKeyTest, TextRoundTrip) {
  auto key = NewPrivateKey();
  ASSERT_THAT(key, IsOk());
  const auto& bytes = (*key)->Bytes();
  // The length and the first four bytes are the ones config.h gives for an Ed25519 key.
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
              ElementsAre(0x08, 0x01, 0x12, 0x40));
  const std::string text = (*key)->MarshalText();
  EXPECT_EQ(text.size(), 93u);

  PrivateKey back;
  ASSERT_THAT(back.UnmarshalText(text), IsOk());
  EXPECT_EQ(back.Bytes(), bytes);
  auto a = (*key)->PrivKey();
  auto b = back.PrivKey();
  ASSERT_THAT(b, IsOk());
  // Comparing both the public key and the raw key shows that the text round trip yields the same
  // key, not only the same bytes.
  EXPECT_EQ(a->GetPublic(), b->GetPublic());
  EXPECT_EQ(a->Raw(), b->Raw());

  // Leading zero bytes are leading '1's.
  EXPECT_EQ(PrivateKey({0, 0, 1}).MarshalText(), "112");
}

TEST(PrivateKeyTest, BadText) {
  // '0', 'O', 'I' and 'l' are not in the Bitcoin alphabet. Control bytes are shown escaped in the
  // message. A byte with its high bit set, here the first byte of a two-byte UTF-8 character, gets
  // its own message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "zero length string"},
      {"abc0", "invalid base58 digit ('0')"},
      {"abcO", "invalid base58 digit ('O')"},
      {"abcI", "invalid base58 digit ('I')"},
      {"abcl", "invalid base58 digit ('l')"},
      {std::string("ab\0", 3), "invalid base58 digit ('\\x00')"},
      {"ab\n", "invalid base58 digit ('\\n')"},
      {"ab\xc3\xa9", "high-bit set on invalid digit"},
  };
  PrivateKey k({1, 2, 3});
  for (const auto& [text, msg] : cases) {
    EXPECT_THAT(k.UnmarshalText(text), HasMessage(msg)) << text;
    // After every failed decode the key must still hold its earlier bytes {1, 2, 3}.
    EXPECT_EQ(k.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  }
  // Valid base58 that holds no key: accepted here, refused by PrivKey.
  ASSERT_THAT(k.UnmarshalText("2NEpo7TZRRrLZSi2U"), IsOk());
  // UnmarshalText checks only the base58 form, so the key type is tested first by PrivKey.
  EXPECT_FALSE(k.PrivKey().ok());
}

// Every key type the libp2p serialisation knows is a usable identity, and
// the older 96-byte Ed25519 form too.
TEST(PrivateKeyTest, PrivKeyTakesEveryKeyType) {
  using libp2p::core::KeyType;
  // Each key type goes to text and back, and must then keep its type and give the same peer id as
  // the generated key.
  for (KeyType t : {KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA, KeyType::RSA}) {
    auto made = libp2p::core::GenerateKey(t);
    ASSERT_THAT(made, IsOk());
    PrivateKey text;
    ASSERT_THAT(text.UnmarshalText(PrivateKey(made->Bytes()).MarshalText()), IsOk());
    auto k = text.PrivKey();
    ASSERT_THAT(k, IsOk()) << libp2p::core::KeyTypeName(t);
    EXPECT_EQ(k->Type(), t);
    EXPECT_EQ(libp2p::core::PeerId::FromPublicKey(k->GetPublic()),
              libp2p::core::PeerId::FromPublicKey(made->GetPublic()));
  }
  auto ed = libp2p::core::GenerateEd25519Key();
  auto bytes = ed->Bytes();
  // Changes the fourth header byte from 0x40 to 0x60 and appends the final 32 bytes again,
  // building the older 96-byte Ed25519 form. PrivKey must accept it and give the same public key.
  bytes[3] = 0x60;
  const std::vector<uint8_t> pub(bytes.end() - 32, bytes.end());
  bytes.insert(bytes.end(), pub.begin(), pub.end());
  auto legacy = PrivateKey(bytes).PrivKey();
  ASSERT_THAT(legacy, IsOk());
  EXPECT_EQ(legacy->GetPublic(), ed->GetPublic());
}

TEST(SaveTest, WritesTheJSONForm) {
  // The process id in the name keeps concurrent runs apart. Removing the directory first clears
  // anything a previous run left behind.
  const fs::path dir = fs::temp_directory_path() / ("config-save-" + std::to_string(getpid()));
  fs::remove_all(dir);
  Config c = FullConfig();
  // An emptied list must be written as null.
  c.Relays.clear();
  c.PProf = "<&>";
  // The "new" directory does not exist yet, so Save has to create it.
  c.SetPath((dir / "new" / "cfg.json").string());
  ASSERT_THAT(c.Save(), IsOk());
  std::ifstream in(dir / "new" / "cfg.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), R"({
	"ProviderServers": [
		"https://p.example"
	],
	"TUNName": "tun3",
	"MTU": 1,
	"LocalAddr": "10.1.0.7/16",
	"Metric": 500,
	"EnableBroadcastForward": true,
	"PeerID": "id",
	"PrivateKey": "112",
	"ListenAddrs": [
		"/ip4/0.0.0.0/tcp/4001"
	],
	"Bootstraps": [
		"/ip4/1.2.3.4/tcp/1/p2p/QmX"
	],
	"Relays": null,
	"StreamNum": 1,
	"EnableMdns": true,
	"EnableNATMap": true,
	"LogLevel": {
		"swarm2": "info"
	},
	"Peers": [
		{
			"ID": "QmPeer",
			"Addrs": [
				"10.1.0.8/32"
			],
			"Routes": {
				"10.9.0.0/16": 200,
				"192.168.1.0/24": 200
			}
		}
	],
	"LogConfigs": [
		{
			"OutputType": "console",
			"OutputPath": "stderr",
			"Level": "debug",
			"EncodeType": "json",
			"EncodeColor": true
		}
	],
	"PProf": "\u003c\u0026\u003e"
}
)");
  struct stat st {};
  ASSERT_EQ(stat((dir / "new" / "cfg.json").c_str(), &st), 0);
  // The group and other permission bits must all be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // holds the private key

  // An empty record: no key, zero prefix, nothing in the lists.
  Config empty;
  // A default-constructed Prefix is written as empty text.
  EXPECT_THAT(empty.ToJSON(), ::testing::HasSubstr("\t\"LocalAddr\": \"\",\n"));
  EXPECT_THAT(empty.ToJSON(), ::testing::HasSubstr("\t\"PrivateKey\": null,\n"));

  // A path under a plain file cannot be written.
  Config bad;
  bad.SetPath((dir / "new" / "cfg.json" / "x").string());
  // A regular file stands where a directory is needed, so Save fails; the Error converts to true
  // when it holds an error.
  EXPECT_TRUE(static_cast<bool>(bad.Save()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nexmesh2::config
