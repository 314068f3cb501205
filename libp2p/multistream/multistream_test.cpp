/*
 * Checks multistream-select between an initiator, SelectOneOf, and a responder, Negotiate, over an
 * in-memory pipe. It also covers the bytes AppendMessage produces, the shape of the ls reply, the
 * responder's limit on unsupported proposals and rejection of malformed input. All coroutines
 * share one io_context: one side is spawned with co_spawn and the other is driven by RunUntilDone.
 * A side spawned with use_future is then finished by running single handlers until its future is
 * ready.
 */
#include "libp2p/multistream/multistream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::multistream {
namespace {

using core::RunUntilDone;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Splits a comma list into protocol names. For "/x,/y": e=2 gives "/x" and pos=3, then e=npos
// becomes 5 and gives "/y", and pos=6 ends the loop. Because the condition is pos <= size, an
// empty string yields one empty name.
Handlers Only(std::string_view csv) {
  std::vector<std::string> protos;
  size_t pos = 0;
  while (pos <= csv.size()) {
    size_t e = csv.find(',', pos);
    if (e == std::string_view::npos) e = csv.size();
    protos.emplace_back(csv.substr(pos, e - pos));
    pos = e + 1;
  }
  // Both lambdas hold their own copy of protos: one tests a proposed name for membership, the
  // other returns the full list.
  return {[protos](std::string_view p) { return std::find(protos.begin(), protos.end(), p) != protos.end(); },
          [protos] { return protos; }};
}

// The initiator offers "/tls/1.0.0" and then "/noise", and the responder knows "/noise", so
// "/noise" is picked. The "hello" the initiator writes right after negotiating must reach the
// responder intact, untouched by its message reads.
TEST(Multistream, SelectsFirstSupportedAndKeepsFollowingBytes) {
  asio::io_context io;
  auto [a, b] = core::MemoryPipe(io.get_executor());
  // got starts as an error, so a responder that never ran fails the value() check at the end.
  base::Result<std::string> got = base::New("not run");
  auto responder = asio::co_spawn(
      io,
      [&, b = b.get()]() -> asio::awaitable<void> {
        got = co_await Negotiate(*b, Only("/yamux/1.0.0,/noise"));
        // The initiator's optimistic bytes must still be there, whole.
        std::vector<uint8_t> buf(5);
        auto n = co_await b->Read(buf);
        EXPECT_TRUE(n);
        if (n) {
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello");
        }
      },
      asio::use_future);
  std::vector<std::string> offer = {"/tls/1.0.0", "/noise"};
  auto chosen = RunUntilDone(io, [&]() -> asio::awaitable<base::Result<std::string>> {
    auto r = co_await SelectOneOf(*a, offer);
    EXPECT_FALSE(co_await a->Write(Bytes("hello")));
    co_return r;
  }());
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(*chosen, "/noise");
  while (responder.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  EXPECT_EQ(got.value(), "/noise");
}

// Each message is a length prefix followed by the text and a newline, and the length counts the
// newline: 18 characters plus '\n' give 19, and "na" plus '\n' gives 3.
TEST(Multistream, WireFormatOfReferenceExample) {
  std::vector<uint8_t> out;
  AppendMessage(out, "/multistream/1.0.0");
  AppendMessage(out, "na");
  std::vector<uint8_t> want = {19};
  for (char c : std::string_view("/multistream/1.0.0\n")) want.push_back(uint8_t(c));
  want.push_back(3);
  for (char c : std::string_view("na\n")) want.push_back(uint8_t(c));
  EXPECT_EQ(out, want);
}

// An outer message of length 9 that holds two nested messages, "/x\n" and "/y\n" (4 bytes each
// with their prefixes), plus the outer newline: 4+4+1=9.
std::vector<uint8_t> LsReply() { return {9, 3, '/', 'x', '\n', 3, '/', 'y', '\n', '\n'}; }

// The responder knows only "/x" and the initiator offers "/a" and "/b", so SelectOneOf fails with
// ErrNotSupported, and its message lists the whole offer.
TEST(Multistream, NothingSupportedAndLs) {
  asio::io_context io;
  auto [a, b] = core::MemoryPipe(io.get_executor());
  asio::co_spawn(io, [b = b.get()]() -> asio::awaitable<void> { (void)co_await Negotiate(*b, Only("/x")); },
                 asio::detached);
  auto r = RunUntilDone(io, [&, a = a.get()]() -> asio::awaitable<base::Result<std::string>> {
    std::vector<std::string> offer = {"/a", "/b"};
    co_return co_await SelectOneOf(*a, offer);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotSupported));
  EXPECT_EQ(r.error().Message(), "protocols not supported: [/a /b]");

  // ls over raw messages: the list comes back as one nested message.
  auto [c, d] = core::MemoryPipe(io.get_executor());
  asio::co_spawn(io, [d = d.get()]() -> asio::awaitable<void> { (void)co_await Negotiate(*d, Only("/x,/y")); },
                 asio::detached);
  // Speaks the protocol by hand: the header and "ls" go out in one write, then the echoed header
  // and the raw ls reply are read back.
  RunUntilDone(io, [c = c.get()]() -> asio::awaitable<void> {
    std::vector<uint8_t> out;
    AppendMessage(out, kProtocolId);
    AppendMessage(out, "ls");
    EXPECT_FALSE(co_await c->Write(out));
    auto hdr = co_await ReadMessage(*c);
    EXPECT_EQ(hdr.value(), kProtocolId);
    std::vector<uint8_t> buf(64);
    auto n = co_await c->Read(buf);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(n.value())), LsReply());
  }());
}

// Proposals alternate between unknown names and "ls", and both kinds count toward the limit. At
// exactly kMaxUnsupportedProposals the final "/x" is still selected; one more ends with
// ErrTooManyProposals. The pipe is sized at 1 MiB so the 20000-message batch fits in a single
// write.
TEST(Multistream, ResponderGivesUpAfterAHandfulOfUnsupportedProposals) {
  for (int unknown : {kMaxUnsupportedProposals, kMaxUnsupportedProposals + 1, 20000}) {
    SCOPED_TRACE(unknown);
    asio::io_context io;
    auto [a, b] = core::MemoryPipe(io.get_executor(), 1 << 20);
    base::Result<std::string> got = base::New("not run");
    auto responder = asio::co_spawn(
        io,
        [&, b = b.get()]() -> asio::awaitable<void> { got = co_await Negotiate(*b, Only("/x")); },
        asio::use_future);
    std::vector<uint8_t> out;
    AppendMessage(out, kProtocolId);
    for (int i = 0; i < unknown; ++i)
      AppendMessage(out, i % 2 ? "ls" : "/nope/" + std::to_string(i));
    AppendMessage(out, "/x");
    ASSERT_FALSE(RunUntilDone(io, a->Write(out)));
    while (responder.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    if (unknown <= kMaxUnsupportedProposals) {
      EXPECT_EQ(got.value(), "/x");
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrTooManyProposals)) << got.error().Message();
    }
    // Only the answers up to the limit went out.
    size_t na = 0;
    (void)RunUntilDone(io, b->Close());
    for (;;) {
      auto m = RunUntilDone(io, ReadMessage(*a));
      if (!m) break;
      if (*m == "na") ++na;
    }
    // The responder sends no more "na" answers than the limit, even when far more proposals
    // arrive.
    EXPECT_LE(na, size_t(kMaxUnsupportedProposals));
  }
}

// In order: a well-formed message that is not the protocol id; the right length but 'X' in place
// of the newline; a varint length of 65535; a zero length; and a length of 10 followed by a single
// byte.
TEST(Multistream, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"wrong header", {4, 'a', 'b', 'c', '\n'}},
      {"no new line", {19, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r', 'e', 'a', 'm', '/', '1', '.', '0', '.', '0', 'X'}},
      {"too long", {0xff, 0xff, 0x03}},
      {"empty", {0}},
      {"truncated", {10, 'a'}},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto [a, b] = core::MemoryPipe(io.get_executor());
    auto r = RunUntilDone(io, [&, a = a.get(), b = b.get()]() -> asio::awaitable<base::Result<std::string>> {
      EXPECT_FALSE(co_await a->Write(c.bytes));
      // The half-close makes the truncated case end at end of stream instead of blocking.
      EXPECT_FALSE(co_await a->CloseWrite());
      co_return co_await Negotiate(*b, Only("/x"));
    }());
    EXPECT_FALSE(r) << c.name;
  }
}

}  // namespace
}  // namespace libp2p::multistream
