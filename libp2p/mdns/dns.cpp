/*
 * Decodes and encodes DNS messages. ParseDns reads the header, question and record sections
 * through Reader, which bounds-checks every read and follows name compression pointers.
 * ParseRecord decodes PTR, SRV and TXT data and keeps other types as raw bytes. EncodeDns writes
 * the same layout without compression, reserving each record's data length and patching it
 * afterwards. Malformed or unencodable input yields ErrBadDns.
 */
#include "libp2p/mdns/dns.h"

#include <cctype>

namespace libp2p::mdns {

const base::Error ErrBadDns = base::New("malformed dns message");

namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  // Values are big-endian, so bytes 0x01 0x02 give 258; pos advances only on success.
  bool U16(size_t& pos, uint16_t& v) const {
    if (pos + 2 > in_.size()) return false;
    v = uint16_t(in_[pos] << 8 | in_[pos + 1]);
    pos += 2;
    return true;
  }
  bool U32(size_t& pos, uint32_t& v) const {
    uint16_t hi, lo;
    if (!U16(pos, hi) || !U16(pos, lo)) return false;
    v = uint32_t(hi) << 16 | lo;
    return true;
  }
  // Reads the name at pos; pos moves past it in the message (a pointer
  // counts two octets wherever it leads).
  bool Name(size_t& pos, std::string& out) const {
    out.clear();
    size_t p = pos, jumps = 0, wire = 0;
    bool jumped = false;
    for (;;) {
      if (p >= in_.size()) return false;
      uint8_t len = in_[p];
      // Both top bits set mark a compression pointer with a 14-bit offset from the message start.
      // Only the first pointer sets pos, just past its two octets. The jump limit stops pointer
      // loops.
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= in_.size() || ++jumps > kMaxPointerJumps) return false;
        size_t target = size_t(len & 0x3f) << 8 | in_[p + 1];
        if (!jumped) pos = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;  // the 0x40 and 0x80 label types are obsolete
      if (len == 0) {
        if (!jumped) pos = p + 1;
        return true;
      }
      if (p + 1 + len > in_.size()) return false;
      // wire counts each label plus its length octet, and the +1 adds the final zero: "a.bc"
      // measures 2 + 3 + 1 = 6.
      wire += size_t(len) + 1;
      if (wire + 1 > kMaxNameLength) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(&in_[p + 1]), len);
      p += 1 + size_t(len);
    }
  }
  std::span<const uint8_t> Bytes(size_t pos, size_t n) const { return in_.subspan(pos, n); }
  size_t Size() const { return in_.size(); }

 private:
  std::span<const uint8_t> in_;
};

bool ParseRecord(const Reader& r, size_t& pos, Record& rec) {
  uint16_t rdlen;
  if (!r.Name(pos, rec.name) || !r.U16(pos, rec.type) || !r.U16(pos, rec.klass) ||
      !r.U32(pos, rec.ttl) || !r.U16(pos, rdlen))
    return false;
  if (pos + rdlen > r.Size()) return false;
  size_t end = pos + rdlen;
  switch (rec.type) {
    case kTypePtr: {
      size_t p = pos;
      // The p > end test checks only the name's in-place octets, since a pointer may lead outside
      // the rdata.
      if (!r.Name(p, rec.target) || p > end) return false;
      break;
    }
    case kTypeSrv: {
      size_t p = pos;
      if (!r.U16(p, rec.priority) || !r.U16(p, rec.weight) || !r.U16(p, rec.port) ||
          !r.Name(p, rec.target) || p > end)
        return false;
      break;
    }
    case kTypeTxt: {
      auto data = r.Bytes(pos, rdlen);
      // The data is a run of length-prefixed strings: 03 'a' 'b' 'c' 00 gives "abc" and "". A
      // prefix running past the data rejects the record.
      for (size_t i = 0; i < data.size();) {
        size_t n = data[i];
        if (i + 1 + n > data.size()) return false;
        rec.txt.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), n);
        i += 1 + n;
      }
      break;
    }
    default: {
      auto data = r.Bytes(pos, rdlen);
      rec.rdata.assign(data.begin(), data.end());
      break;
    }
  }
  // The cursor moves to the declared end even when a PTR or SRV name used fewer octets.
  pos = end;
  return true;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

bool PutName(std::vector<uint8_t>& out, std::string_view name) {
  size_t start = out.size();
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // Rejects a leading dot, doubled dots and labels over 63 octets. A trailing dot is accepted
    // because nothing follows it.
    if (label.empty() || label.size() > 63) return false;
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  // The limit includes the final zero octet; an empty name encodes as that zero alone.
  return out.size() - start <= kMaxNameLength;
}

}  // namespace

bool NameEqual(std::string_view a, std::string_view b) {
  // Names are equal only when their lengths match and their bytes match after tolower, so "Local"
  // equals "local".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

base::Result<DnsMessage> ParseDns(std::span<const uint8_t> in) {
  Reader r(in);
  DnsMessage m;
  size_t pos = 0;
  uint16_t qd, an, ns, ar;
  if (!r.U16(pos, m.id) || !r.U16(pos, m.flags) || !r.U16(pos, qd) || !r.U16(pos, an) ||
      !r.U16(pos, ns) || !r.U16(pos, ar))
    return ErrBadDns;
  // The counts are summed in size_t and checked before any section is parsed.
  if (size_t(qd) + an + ns + ar > kMaxRecords) return ErrBadDns;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (!r.Name(pos, q.name) || !r.U16(pos, q.type) || !r.U16(pos, q.klass)) return ErrBadDns;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, list] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (!ParseRecord(r, pos, rec)) return ErrBadDns;
      list->push_back(std::move(rec));
    }
  }
  // Octets after the last record are not examined.
  return m;
}

base::Result<std::vector<uint8_t>> EncodeDns(const DnsMessage& m) {
  std::vector<uint8_t> out;
  PutU16(out, m.id);
  PutU16(out, m.flags);
  PutU16(out, uint16_t(m.questions.size()));
  PutU16(out, uint16_t(m.answers.size()));
  PutU16(out, uint16_t(m.authorities.size()));
  PutU16(out, uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (!PutName(out, q.name)) return ErrBadDns;
    PutU16(out, q.type);
    PutU16(out, q.klass);
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *list) {
      if (!PutName(out, rec.name)) return ErrBadDns;
      PutU16(out, rec.type);
      PutU16(out, rec.klass);
      // The 32-bit TTL is written high half first.
      PutU16(out, uint16_t(rec.ttl >> 16));
      PutU16(out, uint16_t(rec.ttl));
      size_t lenAt = out.size();
      // This placeholder length is patched below once the data is written. An SRV record to
      // "h.local" takes 6 + 9 octets, written as 0x00 0x0f.
      PutU16(out, 0);
      switch (rec.type) {
        case kTypePtr:
          if (!PutName(out, rec.target)) return ErrBadDns;
          break;
        case kTypeSrv:
          PutU16(out, rec.priority);
          PutU16(out, rec.weight);
          PutU16(out, rec.port);
          if (!PutName(out, rec.target)) return ErrBadDns;
          break;
        case kTypeTxt:
          for (const auto& t : rec.txt) {
            if (t.size() > 255) return ErrBadDns;
            out.push_back(uint8_t(t.size()));
            out.insert(out.end(), t.begin(), t.end());
          }
          // An empty TXT record still holds one empty string.
          if (rec.txt.empty()) out.push_back(0);
          break;
        default:
          out.insert(out.end(), rec.rdata.begin(), rec.rdata.end());
          break;
      }
      size_t len = out.size() - lenAt - 2;
      if (len > 0xffff) return ErrBadDns;
      out[lenAt] = uint8_t(len >> 8);
      out[lenAt + 1] = uint8_t(len);
    }
  }
  return out;
}

}  // namespace libp2p::mdns
