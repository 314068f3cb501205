// Identity keys of every type against js-libp2p: keys js makes parse here to
// the same key and peer id, keys we make parse there to ours, signatures
// verify both ways, and a Noise handshake works with each identity type js
// can use.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/host/host.h"
#include "nexmesh2/config/config.h"
#include "tests/interop/jsnode/echo_testing.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::host {
namespace {

using core::KeyType;
using interop::JsNode;
using interop::RunOn;
using nlohmann::json;

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// js-libp2p's ECDSA keys depart from the libp2p key encoding: its public
// key is not a DER SubjectPublicKeyInfo but SEQUENCE {1, [0] curve, [1]
// point}, and its signatures are raw r||s, not DER. Private keys (SEC1) and
// the key pair itself agree; so for ECDSA the tests compare the private key
// bytes and the public point, and convert signatures between the two forms.
std::vector<uint8_t> EcPoint(const std::vector<uint8_t>& pubProto) {
  return std::vector<uint8_t>(pubProto.end() - 65, pubProto.end());  // 04 x y, P-256
}

std::vector<uint8_t> RawToDer(const std::vector<uint8_t>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(rs.size() / 2), nullptr),
                 BN_bin2bn(rs.data() + rs.size() / 2, int(rs.size() / 2), nullptr));
  std::vector<uint8_t> der(size_t(i2d_ECDSA_SIG(sig, nullptr)));
  uint8_t* p = der.data();
  i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  return der;
}

std::vector<uint8_t> DerToRaw(const std::vector<uint8_t>& der) {
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  std::vector<uint8_t> rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return rs;
}

struct TypeName {
  KeyType type;
  const char* js;
};
constexpr TypeName kTypes[] = {{KeyType::Ed25519, "Ed25519"},
                               {KeyType::Secp256k1, "secp256k1"},
                               {KeyType::ECDSA, "ECDSA"},
                               {KeyType::RSA, "RSA"}};

std::unique_ptr<JsNode> SpawnJs() {
  auto js = JsNode::Spawn();
  if (!js) {
    ADD_FAILURE() << js.error().Message();
    return nullptr;
  }
  return std::move(*js);
}

TEST(KeyInterop, KeysJsMakesParseHereToTheSamePeerId) {
  auto js = SpawnJs();
  ASSERT_TRUE(js);
  const std::vector<uint8_t> msg = {'f', 'r', 'o', 'm', ' ', 'j', 's'};
  for (const auto& t : kTypes) {
    auto g =
        js->Call("keyinfo", {{"privateKey", js->Call("genkey", {{"type", t.js}})["privateKey"]},
                             {"message", Hex(msg)}});
    ASSERT_EQ(g["ok"], true) << t.js << ": " << g.dump();
    // Through the daemon's key text, as a configuration would hold it.
    nexmesh2::config::PrivateKey text;
    ASSERT_FALSE(
        text.UnmarshalText(nexmesh2::config::PrivateKey(Unhex(g["privateKey"])).MarshalText()));
    auto k = text.PrivKey();
    ASSERT_TRUE(k) << t.js << ": " << k.error().Message();
    EXPECT_EQ(k->Type(), t.type) << t.js;
    EXPECT_EQ(Hex(k->Bytes()), g["privateKey"]) << t.js << ": serialised back differently";
    auto sig = k->Sign(msg);
    ASSERT_TRUE(sig) << t.js;
    std::vector<uint8_t> jsSig = Unhex(g["signature"]), ourSig = *sig;
    if (t.type == KeyType::ECDSA) {
      EXPECT_EQ(EcPoint(k->GetPublic().Bytes()), EcPoint(Unhex(g["publicKey"])));
      jsSig = RawToDer(jsSig);
      ourSig = DerToRaw(ourSig);
    } else {
      EXPECT_EQ(core::PeerId::FromPublicKey(k->GetPublic()).ToString(), g["peerId"]) << t.js;
      EXPECT_EQ(Hex(k->GetPublic().Bytes()), g["publicKey"]) << t.js;
    }
    // js's signature verifies with the key we derived, and ours with js.
    EXPECT_TRUE(k->GetPublic().Verify(msg, jsSig)) << t.js;
    auto v = js->Call(
        "verify",
        {{"publicKey", g["publicKey"]}, {"message", Hex(msg)}, {"signature", Hex(ourSig)}});
    EXPECT_EQ(v["valid"], true) << t.js << ": " << v.dump();
  }
}

TEST(KeyInterop, KeysWeMakeParseInJsToTheSamePeerId) {
  auto js = SpawnJs();
  ASSERT_TRUE(js);
  const std::vector<uint8_t> msg = {'f', 'r', 'o', 'm', ' ', 'c', '+', '+'};
  for (const auto& t : kTypes) {
    auto k = core::GenerateKey(t.type);
    ASSERT_TRUE(k) << t.js << ": " << k.error().Message();
    auto info = js->Call("keyinfo", {{"privateKey", Hex(k->Bytes())}, {"message", Hex(msg)}});
    ASSERT_EQ(info["ok"], true) << t.js << ": " << info.dump();
    EXPECT_EQ(info["type"], t.js);
    EXPECT_EQ(info["privateKey"], Hex(k->Bytes())) << t.js;
    auto sig = k->Sign(msg);
    ASSERT_TRUE(sig);
    std::vector<uint8_t> jsSig = Unhex(info["signature"]), ourSig = *sig;
    std::string jsPub = info["publicKey"];
    if (t.type == KeyType::ECDSA) {
      EXPECT_EQ(EcPoint(Unhex(jsPub)), EcPoint(k->GetPublic().Bytes()));
      jsSig = RawToDer(jsSig);
      ourSig = DerToRaw(ourSig);
    } else {
      EXPECT_EQ(info["peerId"], core::PeerId::FromPublicKey(k->GetPublic()).ToString()) << t.js;
      EXPECT_EQ(jsPub, Hex(k->GetPublic().Bytes())) << t.js;
    }
    EXPECT_TRUE(k->GetPublic().Verify(msg, jsSig)) << t.js;
    auto v = js->Call("verify",
                      {{"publicKey", jsPub}, {"message", Hex(msg)}, {"signature", Hex(ourSig)}});
    EXPECT_EQ(v["valid"], true) << t.js << ": " << v.dump();
    ourSig[ourSig.size() / 2] ^= 1;
    v = js->Call("verify",
                 {{"publicKey", jsPub}, {"message", Hex(msg)}, {"signature", Hex(ourSig)}});
    EXPECT_NE(v["valid"], true) << t.js;
  }
}

// Noise carries the identity key and its signature; both sides check the
// peer id it gives. js has no ECDSA identities, so ECDSA runs between two of
// our hosts.
TEST(KeyInterop, NoiseWithEveryIdentityType) {
  base::Runtime rt{2};
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t.js);
    Options o;
    o.identity = core::GenerateKey(t.type).value();
    o.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    auto h = Host::New(rt.Executor(), std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    std::string ours = (*h)->Addrs()[0].ToString() + "/p2p/" + (*h)->ID().ToString();

    if (t.type == KeyType::ECDSA) {
      Options o2;
      o2.identity = core::GenerateKey(KeyType::ECDSA).value();
      auto h2 = Host::New(rt.Executor(), std::move(o2));
      ASSERT_TRUE(h2);
      AddrInfo info{(*h)->ID(), {(*h)->Addrs()[0]}};
      auto err = RunOn(rt, [&]() -> asio::awaitable<base::Error> {
        if (auto e = co_await (*h2)->Connect(base::Context::Background(), info)) co_return e;
        auto rtt = co_await (*h2)->Ping(base::Context::Background(), info.ID);
        co_return rtt ? base::Error() : rtt.error();
      }());
      EXPECT_FALSE(err) << err.Message();
      RunOn(rt, (*h2)->Close());
      RunOn(rt, (*h)->Close());
      continue;
    }

    // js dials us: it checks our identity against the id in the address.
    auto js = JsNode::Start({{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"keyType", t.js}});
    ASSERT_TRUE(js) << js.error().Message();
    auto d = (*js)->Call("dial", {{"addr", ours}});
    EXPECT_EQ(d["ok"], true) << d.dump();
    EXPECT_EQ(d["connection"]["remotePeer"], (*h)->ID().ToString());
    EXPECT_EQ(d["connection"]["encryption"], "/noise");
    EXPECT_EQ((*js)->Call("ping", {{"addr", ours}})["ok"], true);
    (*js)->Call("hangup", {{"addr", ours}});

    // We dial js, whose identity is of the same type, once the first
    // connection has gone.
    auto jsAddr = core::Multiaddr::FromString((*js)->Addr()).value();
    auto info = core::AddrInfoFromP2pAddr(jsAddr).value();
    for (int i = 0; i < 500 && (*h)->ConnectednessTo(info.ID) != Connectedness::kNotConnected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ((*h)->ConnectednessTo(info.ID), Connectedness::kNotConnected);
    auto err = RunOn(rt, [&]() -> asio::awaitable<base::Error> {
      if (auto e = co_await (*h)->Connect(base::Context::Background(), info)) co_return e;
      auto rtt = co_await (*h)->Ping(base::Context::Background(), info.ID);
      co_return rtt ? base::Error() : rtt.error();
    }());
    EXPECT_FALSE(err) << err.Message();
    RunOn(rt, (*h)->Close());
  }
}

}  // namespace
}  // namespace libp2p::host
