/*
 * SessionState is the yamux protocol logic with no I/O of its own: the owner feeds received frames
 * in through OnFrame or OnPiece, calls the stream operations (Open, Accept, Read, Write,
 * CloseWrite, Reset, Release), and collects outbound bytes with TakeOutput. Frames to send are
 * appended to out_, and the owner is told through Events: OutputReady when there is something to
 * send, StreamChanged and SessionChanged when waiters should look again. Session-wide counters
 * stay in step with the per-stream fields: unread_ is the total of every stream's buffered bytes,
 * windows_ the total of window targets, inbound_ and ack_backlog_ count streams. A stream's entry
 * is erased only once its handle is released and it has failed or both sides have sent FIN. After
 * Shutdown nothing more is queued and incoming pieces are ignored.
 */
#include "libp2p/muxer/yamux/session_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "libp2p/core/byte_stream.h"

namespace libp2p::muxer::yamux {

// Error values returned by the state machine, stored as a stream's failure, or kept as the
// session's shutdown reason.
const base::Error ErrSessionShutdown = base::New("yamux: session shutdown");
const base::Error ErrRemoteGoAway = base::New("yamux: remote sent go away");
const base::Error ErrLocalGoAway = base::New("yamux: session is closing");
const base::Error ErrStreamsExhausted = base::New("yamux: stream ids exhausted");
const base::Error ErrUnknownStream = base::New("yamux: unknown stream");
const base::Error ErrProtocol = base::New("yamux: protocol error");
const base::Error ErrRemoteProtocol = base::New("yamux: remote reported a protocol error");
const base::Error ErrRemoteInternal = base::New("yamux: remote reported an internal error");
const base::Error ErrKeepAliveTimeout = base::New("yamux: keepalive timeout");
const base::Error ErrWriteTimeout = base::New("yamux: connection write timeout");

using core::ErrClosed;
using core::ErrEOF;
using core::ErrStreamReset;

// Ids step by 2 from 1 (client) or 2 (server), so the two sides never pick the same id. The clamps
// keep later arithmetic sound: a max_frame_data of 0 becomes 1, so Write always makes progress,
// and capping stream_reserve at connection_window keeps the size_t subtraction in MaybeCredit from
// wrapping.
SessionState::SessionState(Role role, const Config& cfg, Events& events)
    : role_(role), cfg_(cfg), events_(events), next_id_(role == Role::kClient ? 1 : 2) {
  cfg_.max_window = std::max(cfg_.max_window, kInitialWindow);
  cfg_.max_frame_data = std::max<uint32_t>(cfg_.max_frame_data, 1);
  cfg_.max_pending_output = std::max<size_t>(cfg_.max_pending_output, 1);
  cfg_.connection_window = std::max<size_t>(cfg_.connection_window, kInitialWindow);
  cfg_.stream_reserve = std::min(cfg_.stream_reserve, cfg_.connection_window);
}

// Both limits apply: the queue of streams not yet accepted, and the total of inbound streams still
// held.
bool SessionState::RoomForInbound() const {
  return accept_q_.size() < cfg_.accept_backlog && inbound_ < cfg_.max_inbound_streams;
}

bool SessionState::IsRemoteId(uint32_t id) const {
  // Client streams are odd, server streams even.
  bool odd = (id & 1) != 0;
  // For a client, id 2 is the remote's and id 3 is ours; a server sees the reverse.
  return role_ == Role::kClient ? !odd : odd;
}

// For ping, Go Away and window-update frames, the header's length field carries the opaque value,
// code or window delta rather than a payload size.
void SessionState::QueueFrame(FrameType type, uint16_t fl, uint32_t id, uint32_t length) {
  if (shutdown_) return;
  AppendHeader(out_, Header{kVersion, type, fl, id, length});
  events_.OutputReady();
}

// A reset is sent as a zero-delta window update with the RST flag.
void SessionState::QueueRst(uint32_t id) {
  QueueFrame(FrameType::kWindowUpdate, flags::kRst, id, 0);
}

// Returns the wrapped error so that callers can pass it up after the session has already been shut
// down.
base::Error SessionState::ProtocolError(std::string what) {
  base::Error err = base::Wrap(ErrProtocol, std::move(what));
  OnMalformed(err);
  return err;
}

// The Go Away is queued before Shutdown because QueueFrame drops everything once shutdown_ is set.
// local_goaway_ makes sure at most one Go Away is sent.
void SessionState::OnMalformed(const base::Error& err) {
  if (shutdown_) return;
  if (!local_goaway_) {
    local_goaway_ = true;
    QueueFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError));
  }
  // The Go Away stays in out_ for the owner to flush; nothing more is queued.
  Shutdown(err);
}

// Idempotent: only the first reason is kept, and a nil error becomes ErrSessionShutdown.
void SessionState::Shutdown(const base::Error& err) {
  if (shutdown_) return;
  shutdown_ = true;
  shutdown_err_ = err ? err : ErrSessionShutdown;
  for (auto& [id, s] : streams_) {
    // A stream that got the remote's FIN and still holds unread bytes is left unfailed, so its
    // reader can drain them and then see ErrEOF.
    if (!s.failure && !(s.remote_fin && s.buffered + s.posted_filled > 0))
      s.failure = ErrSessionShutdown;
    events_.StreamChanged(id);
  }
  events_.SessionChanged();
}

// Splits a whole frame into a header piece and, for data with a length, one payload piece. The
// payload is cut to h.length, so a 12-byte span under a 10-byte header delivers 10 bytes.
base::Error SessionState::OnFrame(const Header& h, std::span<const uint8_t> payload,
                                  TimePoint now) {
  const bool has_payload = h.type == FrameType::kData && h.length > 0;
  if (base::Error err = OnPiece(Piece{h, {}, true, !has_payload}, now)) return err;
  if (!has_payload) return base::Error();
  return OnPiece(Piece{h, payload.first(std::min<size_t>(payload.size(), h.length)), false, true},
                 now);
}

// Pieces let the owner hand over a frame's payload in several parts as it arrives; every
// non-starting piece goes to OnPayload, and p.ends marks the last one.
base::Error SessionState::OnPiece(const Piece& p, TimePoint now) {
  if (shutdown_) return base::Error();
  const Header& h = p.header;
  if (!p.starts) return OnPayload(h, p.data, p.ends, now);
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & flags::kSyn) {
        pending_pong_ = h.length;  // one answer outstanding at most: a flood cannot grow our output
        events_.OutputReady();
      } else if (h.flags & flags::kAck) {
        auto it = pings_.find(h.length);
        if (it != pings_.end()) {
          // A pong is matched by its opaque value; an ACK with no outstanding ping is ignored. The
          // result is kept in pongs_ for PingResult to collect, and is never less than one tick.
          Duration rtt = std::max(Duration(1), now - it->second);
          rtt_ = rtt;
          pongs_[h.length] = rtt;
          pings_.erase(it);
          events_.SessionChanged();
        }
      }
      return base::Error();
    // A normal Go Away only stops new streams; the two error codes end the session and return an
    // error to the owner.
    case FrameType::kGoAway:
      remote_goaway_ = true;
      events_.SessionChanged();
      if (h.length == static_cast<uint32_t>(GoAwayCode::kProtocolError)) {
        Shutdown(ErrRemoteProtocol);
        return ErrRemoteProtocol;
      }
      if (h.length == static_cast<uint32_t>(GoAwayCode::kInternalError)) {
        Shutdown(ErrRemoteInternal);
        return ErrRemoteInternal;
      }
      return base::Error();
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamHeader(h, p.ends, now);
  }
  // Any type value besides the four handled ends the session.
  return ProtocolError("unknown frame type");
}

// Handles the header of a data or window-update frame: opening on SYN, acknowledgement on ACK,
// window credit, and the receive checks. FIN and RST are applied only when the frame ends.
base::Error SessionState::HandleStreamHeader(const Header& h, bool ends, TimePoint now) {
  const uint32_t id = h.stream_id;
  if (id == 0) return ProtocolError("stream frame on stream 0");
  auto it = streams_.find(id);
  if (h.flags & flags::kSyn) {
    if (it != streams_.end()) return ProtocolError(fmt::format("duplicate stream {}", id));
    if (!IsRemoteId(id)) return ProtocolError(fmt::format("stream {} opened with our parity", id));
    // A refused stream is never created, so its payload and later frames take the not-found path
    // below.
    if (local_goaway_ || remote_goaway_ || !RoomForInbound()) {
      QueueRst(id);  // refused; its data (if any) is dropped
      return base::Error();
    }
    // Each new inbound stream adds the initial window to windows_ and waits in accept_q_ for
    // Accept.
    Stream s;
    s.inbound = true;
    s.epoch_start = now;
    it = streams_.emplace(id, std::move(s)).first;
    ++inbound_;
    windows_ += kInitialWindow;
    accept_q_.push_back(id);
    events_.SessionChanged();
  }
  if (it == streams_.end()) {
    // A stream we already erased (reset or fully closed); late frames are
    // harmless, and nothing has to be answered. Its payload is skipped.
    return base::Error();
  }
  Stream& s = it->second;
  // The first ACK for a stream we opened lowers ack_backlog_; SessionChanged lets a waiting
  // OpenStream retry.
  if (h.flags & flags::kAck) {
    if (!s.inbound && !s.acked) {
      s.acked = true;
      --ack_backlog_;
      events_.SessionChanged();
    }
  }
  if (h.type == FrameType::kWindowUpdate) {
    // Computed in 64 bits: a window of 0xFFFFFFF0 plus an update of 0x20 would wrap a uint32_t, so
    // it ends the session instead.
    if (uint64_t{s.send_window} + h.length > std::numeric_limits<uint32_t>::max()) {
      return ProtocolError(fmt::format("window update overflows stream {}", id));
    }
    s.send_window += h.length;
  } else if (h.length > s.recv_remaining) {
    // Checked before any of the payload is taken: what a header claims
    // never decides what we hold.
    return ProtocolError(fmt::format("stream {} sent {} bytes beyond a window of {}", id, h.length,
                                     s.recv_remaining));
  } else if (h.length > 0 && !s.failure && !s.remote_fin && !s.read_closed &&
             unread_ + WouldBuffer(s, h.length) > cfg_.connection_window) {
    // Within the stream's window, but the connection already holds all it
    // may of what its readers have not taken: this stream gives way.
    QueueRst(id);
    // For example, with unread_ 100 bytes below connection_window and 200 bytes that would be
    // buffered, the stream is reset. Its payload then arrives at a failed stream and is dropped
    // without credit.
    s.failure = ErrStreamReset;
    DropBuffer(s);
    events_.StreamChanged(id);
  }
  // FIN and RST are applied after the payload, so data sent with a FIN in the same frame still
  // reaches the reader instead of being treated as unwanted.
  if (ends) return FinishStreamFrame(h);
  return base::Error();
}

// Payload is placed in this order: a posted reader's buffer, then an armed sink, then the stream's
// chunk buffer. The first two are used only while nothing is buffered, so bytes stay in order.
base::Error SessionState::OnPayload(const Header& h, std::span<const uint8_t> data, bool ends,
                                    TimePoint now) {
  const uint32_t id = h.stream_id;
  auto it = streams_.find(id);
  // Refused, unknown or erased meanwhile: the bytes are skipped.
  if (it == streams_.end()) return base::Error();
  Stream& s = it->second;
  if (!data.empty()) {
    // The header fitted the window and the window only grows meanwhile.
    s.recv_remaining -= static_cast<uint32_t>(std::min<size_t>(data.size(), s.recv_remaining));
    if (s.failure || s.remote_fin || s.read_closed) {
      // Nobody will read it: give the window straight back.
      MaybeCredit(id, s, now, false);
    } else {
      if (s.buffered == 0 && s.posted_filled < s.posted.size()) {
        // A reader waits with its buffer: no copy into ours and out again.
        size_t n = std::min(data.size(), s.posted.size() - s.posted_filled);
        std::memcpy(s.posted.data() + s.posted_filled, data.data(), n);
        s.posted_filled += n;
        data = data.subspan(n);
      }
      if (!data.empty() && s.sink && s.buffered == 0) {
        // An inline reader takes it on the read loop's thread, unbuffered.
        deliveries_.push_back(Delivery{id, s.sink, data});
        s.delivering += data.size();
        s.sink_busy = true;
        data = {};
      }
      if (!data.empty()) {
        // Data is appended to the last chunk when it has spare capacity, so small frames do not
        // each allocate a new chunk.
        if (!s.chunks.empty() &&
            s.chunks.back().capacity() - s.chunks.back().size() >= data.size()) {
          s.chunks.back().insert(s.chunks.back().end(), data.begin(), data.end());
        } else {
          s.chunks.emplace_back(data.begin(), data.end());
        }
        s.buffered += data.size();
        unread_ += data.size();
      }
      events_.StreamChanged(id);
    }
  }
  if (ends) return FinishStreamFrame(h);
  return base::Error();
}

// Applies the frame's FIN or RST flags once the whole frame has been taken, then erases the stream
// if it is now finished and released.
base::Error SessionState::FinishStreamFrame(const Header& h) {
  const uint32_t id = h.stream_id;
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::Error();
  Stream& s = it->second;
  if (h.flags & flags::kFin) s.remote_fin = true;
  if (h.flags & flags::kRst) {
    if (!s.failure) s.failure = ErrStreamReset;
    DropBuffer(s);
  }
  events_.StreamChanged(id);
  MaybeErase(id);
  return base::Error();
}

// Bytes that fit a waiting reader's buffer are not counted. For example, a posted buffer of 100
// with 30 filled and n of 200 gives 130; while anything is buffered the whole n counts, since the
// posted buffer is not used then.
size_t SessionState::WouldBuffer(const Stream& s, size_t n) const {
  // What fits a waiting reader's buffer is never held; what a sink leaves
  // may be.
  if (s.buffered == 0) n -= std::min(n, s.posted.size() - s.posted_filled);
  return n;
}

// Keeps unread_ equal to the sum of buffered bytes across streams.
void SessionState::DropBuffer(Stream& s) {
  s.chunks.clear();
  s.head_offset = 0;
  unread_ -= s.buffered;
  s.buffered = 0;
  // Bytes already in a waiting reader's buffer are dropped too; nothing more
  // goes there.
  s.posted = {};
  s.posted_filled = 0;
}

// outstanding is what the remote may still send plus what is held here. Credit goes out only once
// the gap is at least half the target, unless forced. With a target of 1000, recv_remaining 400
// and 100 buffered, delta is 500 and an update of 500 is sent.
void SessionState::MaybeCredit(uint32_t id, Stream& s, TimePoint now, bool force) {
  if (shutdown_ || s.remote_fin || s.failure) return;
  // Bytes in a waiting reader's buffer count as buffered until it takes them.
  uint64_t outstanding = uint64_t{s.recv_remaining} + s.buffered + s.posted_filled + s.delivering;
  if (outstanding >= s.window_target) return;
  uint32_t delta = static_cast<uint32_t>(s.window_target - outstanding);
  if (!force && delta < s.window_target / 2) return;
  // The reader took half a window soon: the window may be what holds the
  // stream back, so let it grow, as far as the connection's windows leave
  // room beside the part kept for new streams. Data that a closed read side
  // drops grows nothing.
  const size_t growth_limit = cfg_.connection_window - cfg_.stream_reserve;
  // Auto-tuning doubles the target within max_window and the connection's room. Continuing the
  // example, a target of 1000 grows to 2000 if allowed, and delta becomes 1500.
  if (cfg_.auto_tune_window && !force && !s.read_closed &&
      now - s.epoch_start < cfg_.window_growth_period && s.window_target < cfg_.max_window &&
      windows_ < growth_limit) {
    const uint32_t grown = static_cast<uint32_t>(
        std::min<uint64_t>({uint64_t{s.window_target} * 2, cfg_.max_window,
                            uint64_t{s.window_target} + (growth_limit - windows_)}));
    windows_ += grown - s.window_target;
    s.window_target = grown;
    delta = static_cast<uint32_t>(s.window_target - outstanding);
  }
  // Growth is judged by the time since the previous credit, so a reader that keeps up within
  // window_growth_period keeps doubling the window.
  s.epoch_start = now;
  s.recv_remaining += delta;
  QueueFrame(FrameType::kWindowUpdate, 0, id, delta);
}

// Removing a stream undoes every counter it added: inbound_, ack_backlog_, windows_ and unread_.
void SessionState::MaybeErase(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  bool done = s.failure || (s.local_fin && s.remote_fin);
  if (!s.released || !done) return;
  if (s.inbound) --inbound_;
  if (!s.inbound && !s.acked) --ack_backlog_;
  windows_ -= s.window_target;
  unread_ -= s.buffered;
  streams_.erase(it);
  events_.SessionChanged();
}

base::Result<SessionState::Stream*> SessionState::Find(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return ErrUnknownStream;
  return &it->second;
}

// The checks run in a fixed order, so a remote Go Away is reported before the session's end. An
// empty optional means the acknowledgement backlog is full and the caller must wait. The stream is
// opened with a zero-delta window update that carries SYN.
base::Result<std::optional<uint32_t>> SessionState::Open() {
  if (remote_goaway_) return ErrRemoteGoAway;
  if (shutdown_) return shutdown_err_;
  if (local_goaway_) return ErrLocalGoAway;
  if (next_id_ > std::numeric_limits<uint32_t>::max()) return ErrStreamsExhausted;
  if (ack_backlog_ >= cfg_.max_ack_backlog) return std::optional<uint32_t>();
  uint32_t id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  Stream s;
  s.epoch_start = TimePoint{};
  streams_.emplace(id, std::move(s));
  ++ack_backlog_;
  windows_ += kInitialWindow;
  QueueFrame(FrameType::kWindowUpdate, flags::kSyn, id, 0);
  return std::optional<uint32_t>(id);
}

// Skips queued ids whose streams were erased meanwhile. A failed stream is still returned but gets
// no ACK. The shutdown error comes only after the queue is empty, so streams that arrived earlier
// can still be accepted.
base::Result<std::optional<uint32_t>> SessionState::Accept() {
  while (!accept_q_.empty()) {
    uint32_t id = accept_q_.front();
    accept_q_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    Stream& s = it->second;
    s.acked = true;
    if (!s.failure) QueueFrame(FrameType::kWindowUpdate, flags::kAck, id, 0);
    return std::optional<uint32_t>(id);
  }
  if (shutdown_) return shutdown_err_;
  return std::optional<uint32_t>();
}

// Only the first Go Away is sent; after Shutdown none are.
void SessionState::GoAway(GoAwayCode code) {
  if (local_goaway_ || shutdown_) return;
  local_goaway_ = true;
  QueueFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
  events_.SessionChanged();
}

// Each ping gets the next opaque value, and its send time is kept to measure the round trip when
// the ACK returns.
uint32_t SessionState::StartPing(TimePoint now) {
  uint32_t opaque = next_ping_++;
  pings_[opaque] = now;
  QueueFrame(FrameType::kPing, flags::kSyn, 0, opaque);
  return opaque;
}

// Each result can be collected only once.
std::optional<Duration> SessionState::PingResult(uint32_t opaque) {
  auto it = pongs_.find(opaque);
  if (it == pongs_.end()) return std::nullopt;
  Duration d = it->second;
  pongs_.erase(it);
  return d;
}

// Zero bytes means nothing is buffered yet and the caller should wait. ErrEOF comes only after the
// buffer is empty and the remote sent FIN. The copy may span several chunks, and head_offset marks
// the consumed part of the first one.
base::Result<size_t> SessionState::Read(uint32_t id, std::span<uint8_t> out, TimePoint now) {
  auto found = Find(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  if (s.failure) return s.failure;
  if (s.read_closed) return ErrClosed;
  if (s.buffered == 0) {
    if (s.remote_fin) return ErrEOF;
    return size_t{0};
  }
  size_t n = 0;
  while (n < out.size() && !s.chunks.empty()) {
    auto& c = s.chunks.front();
    size_t take = std::min(out.size() - n, c.size() - s.head_offset);
    std::memcpy(out.data() + n, c.data() + s.head_offset, take);
    n += take;
    s.head_offset += take;
    if (s.head_offset == c.size()) {
      s.chunks.pop_front();
      s.head_offset = 0;
    }
  }
  s.buffered -= n;
  unread_ -= n;
  MaybeCredit(id, s, now, false);
  return n;
}

// Registers the caller's buffer so OnPayload can copy straight into it; TakePosted collects how
// much was filled.
void SessionState::PostRead(uint32_t id, std::span<uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.failure || s.read_closed) return;
  s.posted = out;
  s.posted_filled = 0;
}

// Clears the posted buffer in every case, so OnPayload stops writing into it once the reader has
// returned.
size_t SessionState::TakePosted(uint32_t id, TimePoint now) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = it->second;
  // A failed stream's bytes are dropped, as buffered ones are.
  size_t n = s.failure ? 0 : s.posted_filled;
  s.posted = {};
  s.posted_filled = 0;
  if (n > 0) MaybeCredit(id, s, now, false);
  return n;
}

// Error order: the stream's own failure, then the session's end, then a local FIN.
base::Result<SessionState::Stream*> SessionState::FindWritable(uint32_t id) {
  auto found = Find(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  if (s.failure) return s.failure;
  if (shutdown_) return ErrSessionShutdown;
  if (s.local_fin) return ErrClosed;
  return &s;
}

// Writes at most one frame per call. With 100 KiB of data, a 50 KiB window and a max_frame_data of
// 16 KiB, it queues 16 KiB and returns 16 KiB. When out_ is full but the window is open, the
// stream is noted so TakeOutput wakes it.
base::Result<size_t> SessionState::Write(uint32_t id, std::span<const uint8_t> data) {
  auto found = FindWritable(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  if (data.empty()) return size_t{0};
  if (s.send_window == 0 || out_.size() >= cfg_.max_pending_output) {
    if (s.send_window > 0) blocked_on_output_.push_back(id);
    return size_t{0};
  }
  uint32_t n =
      static_cast<uint32_t>(std::min<size_t>({data.size(), s.send_window, cfg_.max_frame_data}));
  AppendHeader(out_, Header{kVersion, FrameType::kData, 0, id, n});
  out_.insert(out_.end(), data.begin(), data.begin() + n);
  s.send_window -= n;
  events_.OutputReady();
  return size_t{n};
}

// Idempotent; the FIN is sent as a zero-delta window update flag.
base::Error SessionState::CloseWrite(uint32_t id) {
  auto found = Find(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  if (s.local_fin) return base::Error();
  if (s.failure) return s.failure;
  s.local_fin = true;
  QueueFrame(FrameType::kWindowUpdate, flags::kFin, id, 0);
  MaybeErase(id);
  return base::Error();
}

// Drops what is buffered and forces a credit, so the remote's window is refilled without waiting
// for the half-window threshold; later data gets credit back at once in OnPayload.
void SessionState::CloseRead(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.read_closed) return;
  s.read_closed = true;
  DropBuffer(s);
  MaybeCredit(id, s, TimePoint{}, true);
  events_.StreamChanged(id);
}

// No RST is sent when both sides already sent FIN. The entry stays until its handle is released.
void SessionState::Reset(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (!s.failure) {
    if (!(s.local_fin && s.remote_fin)) QueueRst(id);
    s.failure = ErrStreamReset;
  }
  DropBuffer(s);
  events_.StreamChanged(id);
  MaybeErase(id);
}

// Called when the stream's handle goes away. An open write side means the stream is reset;
// otherwise the read side is closed and the stream is erased once it is done.
void SessionState::Release(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.released = true;
  if (!s.local_fin && !s.failure) {
    Reset(id);
    return;
  }
  if (!s.read_closed) CloseRead(id);
  MaybeErase(id);
}

base::Error SessionState::ArmSink(uint32_t id, std::shared_ptr<core::ByteSink> sink) {
  auto found = Find(id);
  if (!found.ok()) return found.error();
  (*found)->sink = std::move(sink);
  return base::Error();
}

void SessionState::DisarmSink(uint32_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) it->second.sink.reset();
}

bool SessionState::SinkArmed(uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.sink != nullptr;
}

bool SessionState::SinkBusy(uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.sink_busy;
}

// Swapping hands over the pending deliveries and leaves deliveries_ with the cleared storage of
// out, so its capacity is reused.
void SessionState::TakeDeliveries(std::vector<Delivery>& out) {
  out.clear();
  out.swap(deliveries_);
}

// rest is what the sink did not take: it moves to the chunk buffer and the sink is disarmed, so
// later data is buffered behind it and stays in order. delivering drops by taken plus rest, never
// below zero.
void SessionState::Delivered(uint32_t id, size_t taken, std::span<const uint8_t> rest, bool pause,
                             TimePoint now) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.delivering -= std::min(s.delivering, taken + rest.size());
  if (pause || !rest.empty()) s.sink.reset();
  if (!rest.empty() && !s.failure && !s.read_closed) {
    s.chunks.emplace_back(rest.begin(), rest.end());
    s.buffered += rest.size();
    unread_ += rest.size();
  }
  MaybeCredit(id, s, now, false);
}

// Clears sink_busy and wakes waiters, who may now re-arm or drain the sink.
void SessionState::DeliveriesDone(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.sink_busy = false;
  events_.StreamChanged(id);
}

// Feeds buffered chunks to the sink until it pauses or takes less than it was given; true means it
// paused. The window is credited for whatever was taken.
base::Result<bool> SessionState::DrainToSink(uint32_t id, core::ByteSink& sink, TimePoint now) {
  auto found = Find(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  if (s.failure) return s.failure;
  if (s.read_closed) return ErrClosed;
  bool paused = false;
  while (!s.chunks.empty() && !paused) {
    auto& c = s.chunks.front();
    std::span<const uint8_t> d(c.data() + s.head_offset, c.size() - s.head_offset);
    const auto t = sink.Deliver(d);
    const size_t n = std::min(t.n, d.size());
    s.head_offset += n;
    s.buffered -= n;
    unread_ -= n;
    if (s.head_offset == c.size()) {
      s.chunks.pop_front();
      s.head_offset = 0;
    }
    paused = t.pause || n < d.size();
  }
  MaybeCredit(id, s, now, false);
  return paused;
}

// The inline send path takes window up front, up to max, before building frames; ReturnSend gives
// back what was not used.
base::Result<uint32_t> SessionState::ReserveSend(uint32_t id, uint32_t max) {
  auto found = FindWritable(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  const uint32_t n = std::min(s.send_window, max);
  s.send_window -= n;
  return n;
}

// The returned amount is capped at the largest uint32_t.
void SessionState::ReturnSend(uint32_t id, uint32_t unused) {
  auto it = streams_.find(id);
  if (it == streams_.end() || unused == 0) return;
  uint32_t& w = it->second.send_window;
  w = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{w} + unused, std::numeric_limits<uint32_t>::max()));
}

base::Result<bool> SessionState::CanSend(uint32_t id) {
  auto found = FindWritable(id);
  if (!found.ok()) return found.error();
  Stream& s = **found;
  return s.send_window > 0;
}

// The pending pong is appended only here, so at most one pong is ever queued; after Shutdown it is
// dropped. Handing over output wakes every writer that was blocked on a full out_. Returns false
// when there is nothing to send.
bool SessionState::TakeOutput(std::vector<uint8_t>& buf) {
  buf.clear();
  if (pending_pong_) {
    if (!shutdown_)
      AppendHeader(out_, Header{kVersion, FrameType::kPing, flags::kAck, 0, *pending_pong_});
    pending_pong_.reset();
  }
  if (out_.empty()) return false;
  buf.swap(out_);
  std::vector<uint32_t> blocked;
  blocked.swap(blocked_on_output_);
  for (uint32_t id : blocked) events_.StreamChanged(id);
  return true;
}

// An empty optional means the stream does not exist or has been erased; ReceiveWindow below works
// the same way.
std::optional<uint32_t> SessionState::SendWindow(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  return it->second.send_window;
}

std::optional<uint32_t> SessionState::ReceiveWindow(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  return it->second.recv_remaining;
}

}  // namespace libp2p::muxer::yamux
