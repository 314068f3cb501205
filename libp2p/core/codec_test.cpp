/*
 * Checks the varint, Base58 and protobuf codecs against fixed byte strings, with Hex turning each
 * case's hex text into bytes. Varint cases cover encoding, decoding and size agreement. Base58
 * cases round-trip and pin exact error messages. The protobuf case writes three fields, reads them
 * back, and then reads a truncated copy of the same buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/core/base58.h"
#include "libp2p/core/hex_testing.h"
#include "libp2p/core/protobuf.h"
#include "libp2p/core/varint.h"

namespace libp2p::core {
namespace {

TEST(Varint, EncodesReferenceExamples) {
  // Seven bits per byte, low group first, with the high bit set on every byte but the last. 300 is
  // 0x2c plus 2 << 7, giving ac 02, and the nine-byte last case holds 63 one bits.
  struct Case {
    uint64_t v;
    std::string hex;
  } cases[] = {
      {0, "00"},     {1, "01"},     {127, "7f"},       {128, "8001"},
      {255, "ff01"}, {300, "ac02"}, {16384, "808001"}, {kMaxUvarint, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendUvarint(out, c.v);
    EXPECT_EQ(out, Hex(c.hex)) << c.v;
    EXPECT_EQ(UvarintSize(c.v), out.size());
    // A trailing 0xaa byte checks that decoding stops at the end of the varint and reports only
    // the varint's own length.
    std::vector<uint8_t> withTail = out;
    withTail.push_back(0xaa);
    auto d = DecodeUvarint(withTail);
    ASSERT_TRUE(d) << c.v;
    EXPECT_EQ(d->value, c.v);
    EXPECT_EQ(d->size, out.size());
  }
}

TEST(Varint, RejectsBadInput) {
  // Truncated cases end while a continuation bit is still set. The not-minimal cases end in a zero
  // byte that adds no bits.
  struct Case {
    std::string hex;
    const base::Error* want;
  } cases[] = {
      {"", &ErrVarintTruncated},
      {"80", &ErrVarintTruncated},
      {"ffff", &ErrVarintTruncated},
      {"8000", &ErrVarintNotMinimal},              // 0 in two bytes
      {"ff00", &ErrVarintNotMinimal},              // 127 in two bytes
      {"ffffffffffffffff80", &ErrVarintOverflow},  // nine bytes, still continuing
      {"ffffffffffffffffff01", &ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    auto d = DecodeUvarint(Hex(c.hex));
    ASSERT_FALSE(d) << c.hex;
    EXPECT_TRUE(base::Is(d.error(), *c.want)) << c.hex << ": " << d.error().Message();
  }
}

TEST(Base58, RoundTripsAndKeepsLeadingZeros) {
  // The full-alphabet case shows one leading zero byte becoming the single '1' in front of the
  // text. The all-zero cases map n zero bytes to n '1' characters.
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
      {"516b6fcd0f", "ABnLTmg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(Hex(c.hex)), c.text);
    auto d = Base58Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, Hex(c.hex));
  }
}

TEST(Base58, DecoderErrors) {
  // Each message is compared as a whole string, so QuoteRune's escapes must match exactly. A byte
  // above 127 fails before any quoting takes place.
  struct Case {
    std::string text;
    std::string msg;
  } cases[] = {
      {"", "zero length string"},
      {"abc0", "invalid base58 digit ('0')"},
      {"O", "invalid base58 digit ('O')"},
      {"1I", "invalid base58 digit ('I')"},
      {"l11", "invalid base58 digit ('l')"},
      {"ab\xc3\xa9", "high-bit set on invalid digit"},
      // Go's %q quoting of the offending character.
      {std::string("2\0", 2), "invalid base58 digit ('\\x00')"},
      {"2\x01", "invalid base58 digit ('\\x01')"},
      {"2\x1f", "invalid base58 digit ('\\x1f')"},
      {"2\x7f", "invalid base58 digit ('\\x7f')"},
      {"2\n", "invalid base58 digit ('\\n')"},
      {"2\t", "invalid base58 digit ('\\t')"},
      {"2\r", "invalid base58 digit ('\\r')"},
      {"2\a", "invalid base58 digit ('\\a')"},
      {"2\b", "invalid base58 digit ('\\b')"},
      {"2\f", "invalid base58 digit ('\\f')"},
      {"2\v", "invalid base58 digit ('\\v')"},
      {"2'", "invalid base58 digit ('\\'')"},
      {"2\\", "invalid base58 digit ('\\\\')"},
      {"2\"", "invalid base58 digit ('\"')"},
      {"2 ", "invalid base58 digit (' ')"},
      {"2+", "invalid base58 digit ('+')"},
  };
  for (const auto& c : cases) {
    auto d = Base58Decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

TEST(Protobuf, ReaderSkipsUnknownAndRejectsTruncation) {
  PbWriter w;
  w.Varint(1, 300);
  w.String(7, "hello");
  w.Bytes(2, std::vector<uint8_t>{1, 2, 3});
  auto bytes = w.Take();
  PbReader r(bytes);
  // Fields come back in the order they were written, 1, 7, 2, not sorted by number.
  std::vector<uint32_t> numbers;
  for (;;) {
    auto f = r.Next();
    ASSERT_TRUE(f);
    if (!f->has_value()) break;
    numbers.push_back((*f)->number);
    if ((*f)->number == 1) {
      EXPECT_EQ((*f)->varint, 300u);
    }
    if ((*f)->number == 7) {
      EXPECT_EQ((*f)->Text(), "hello");
    }
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 7, 2}));

  bytes.pop_back();  // the last bytes field now claims more than there is
  PbReader t(bytes);
  base::Error err;
  // The loop ends either on an error or at a clean end, and only an error satisfies the check
  // below.
  for (;;) {
    auto f = t.Next();
    if (!f) {
      err = f.error();
      break;
    }
    if (!f->has_value()) break;
  }
  // err keeps its default value unless Next failed, and the expectation needs it set.
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace libp2p::core
