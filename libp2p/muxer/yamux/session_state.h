// The yamux session as a pure state machine: frames in, frames out, no I/O
// and no locks. The async Session (session.h) wraps it with a mutex, a read
// loop and a write loop; tests drive it frame by frame.
//
// Stream life, per direction:
//
//   open ──local CloseWrite──▶ write-closed      open ──remote FIN──▶ read-done
//     └──────── RST (either side) or session shutdown ───────▶ reset
//
// A stream record is erased once its handle is released and both directions
// are done (or it was reset). Inbound streams wait in the accept queue until
// Accept() takes them; only then is the ACK sent, so the accept backlog is the
// protocol's "ACK backlog" of unanswered inbound streams.
//
// Every queued frame goes to one output buffer; TakeOutput() hands all of it
// over at once, so frames queued while the previous batch is being written go
// out together in one write of the underlying connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "libp2p/core/inline_io.h"
#include "libp2p/muxer/yamux/frame.h"

namespace libp2p::muxer::yamux {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The dialer of the underlying connection is the client (odd stream ids), the
// listener the server (even ids).
enum class Role { kClient, kServer };

// Tuning; protocol constants are in frame.h.
struct Config {
  static constexpr uint32_t kDefaultMaxWindow = 16 * 1024 * 1024;
  static constexpr size_t kDefaultAcceptBacklog = 256;
  static constexpr size_t kDefaultMaxAckBacklog = 256;
  static constexpr size_t kDefaultMaxInboundStreams = 1024;
  static constexpr uint32_t kDefaultMaxFrameData = 64 * 1024;
  static constexpr size_t kDefaultMaxPendingOutput = 1024 * 1024;
  static constexpr size_t kDefaultConnectionWindow = 32 * 1024 * 1024;
  static constexpr size_t kDefaultStreamReserve = 8 * 1024 * 1024;
  static constexpr std::chrono::seconds kDefaultWindowGrowthPeriod{1};
  static constexpr std::chrono::seconds kDefaultKeepAliveInterval{30};
  static constexpr std::chrono::seconds kDefaultAcceptBacklogWait{1};
  static constexpr std::chrono::seconds kDefaultConnectionWriteTimeout{10};

  // Receive windows double (when the reader keeps up) up to this size.
  uint32_t max_window = kDefaultMaxWindow;
  // A stream's window doubles when its reader took half a window within
  // window_growth_period, so a window stays within what the reader takes in
  // about two such periods. Only our own clock and reader decide: a
  // round-trip time would be the remote's to inflate (answering pings
  // late). A window-limited stream drains half a window per half round
  // trip, so paths of up to twice this period still grow.
  bool auto_tune_window = true;
  std::chrono::nanoseconds window_growth_period = kDefaultWindowGrowthPeriod;
  // What one connection may make us hold of what its streams' readers have
  // not taken. Every stream may be sent its initial 256 KiB unasked, so this
  // is enforced as data arrives: a stream whose data would be held beyond
  // it (what a waiting reader's buffer takes is not) is reset, the other
  // streams go on.
  // Windows grow only while all windows together (the initial ones
  // included) stay within it, less stream_reserve: a stream read promptly
  // still gets its full window beside streams that hold theirs unread.
  size_t connection_window = kDefaultConnectionWindow;
  // Part of connection_window that window growth leaves for the initial
  // windows of other streams (32 of them).
  size_t stream_reserve = kDefaultStreamReserve;
  // Inbound streams not yet accepted; further ones wait (see below), then
  // are reset.
  size_t accept_backlog = kDefaultAcceptBacklog;
  // A new stream that finds the accept backlog full holds the connection's
  // input back (the remote waits, as on a full TCP window) for up to this
  // long while the application accepts; only then is it reset. A burst that
  // is accepted promptly is therefore never refused.
  std::chrono::nanoseconds accept_backlog_wait = kDefaultAcceptBacklogWait;
  // Our streams not yet acknowledged by the remote; opening more waits.
  size_t max_ack_backlog = kDefaultMaxAckBacklog;
  // Live inbound streams at once; a new one beyond it waits as for the
  // accept backlog (streams that are ending make room), then is reset.
  size_t max_inbound_streams = kDefaultMaxInboundStreams;
  // Largest Data payload we send in one frame.
  uint32_t max_frame_data = kDefaultMaxFrameData;
  // Stream writes wait while this much output is queued for the wire.
  size_t max_pending_output = kDefaultMaxPendingOutput;
  // A ping goes out this often; zero: no keep-alive.
  std::chrono::nanoseconds keep_alive_interval = kDefaultKeepAliveInterval;
  // A keep-alive ping not answered, or a write of the connection not done,
  // within this ends the session (the peer is gone); zero: no deadline.
  std::chrono::nanoseconds connection_write_timeout = kDefaultConnectionWriteTimeout;
};

extern const base::Error ErrSessionShutdown;   // "yamux: session shutdown"
extern const base::Error ErrRemoteGoAway;      // "yamux: remote sent go away"
extern const base::Error ErrLocalGoAway;       // "yamux: session is closing"
extern const base::Error ErrStreamsExhausted;  // "yamux: stream ids exhausted"
extern const base::Error ErrUnknownStream;     // "yamux: unknown stream"
extern const base::Error ErrProtocol;          // "yamux: protocol error" (wrapped with the details)
extern const base::Error ErrRemoteProtocol;    // "yamux: remote reported a protocol error"
extern const base::Error ErrRemoteInternal;    // "yamux: remote reported an internal error"
extern const base::Error ErrKeepAliveTimeout;  // "yamux: keepalive timeout"
extern const base::Error ErrWriteTimeout;      // "yamux: connection write timeout"

// How the state machine talks back to its owner. Called synchronously from
// inside the SessionState methods; implementations only wake waiters.
class Events {
 public:
  virtual ~Events() = default;
  // The stream may have become readable or writable, or failed.
  virtual void StreamChanged(uint32_t id) = 0;
  // Accept queue, open capacity, go away, pong or shutdown changed.
  virtual void SessionChanged() = 0;
  // Frames were queued for the wire.
  virtual void OutputReady() = 0;
};

class SessionState {
 public:
  SessionState(Role role, const Config& cfg, Events& events);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // ---- wire input
  // Applies one frame. A protocol violation returns an error wrapping
  // ErrProtocol; a Go Away with the protocol-error code is then queued and
  // the session is shut down.
  base::Error OnFrame(const Header& h, std::span<const uint8_t> payload, TimePoint now);
  // The same, a piece at a time as the FrameReader hands them on: a Data
  // header is checked against the stream's receive window before its
  // payload, which is then buffered as it arrives.
  base::Error OnPiece(const Piece& p, TimePoint now);
  // Malformed bytes from the frame reader: queue the protocol-error Go Away
  // and shut down with err.
  void OnMalformed(const base::Error& err);
  // The connection failed or was closed: every stream fails (after the data
  // of a remote that had finished), no frame is sent any more.
  void Shutdown(const base::Error& err);
  bool IsShutdown() const { return shutdown_; }
  base::Error ShutdownError() const { return shutdown_err_; }

  // ---- session operations
  // A new outbound stream id (SYN queued); nullopt while the ACK backlog is
  // full.
  base::Result<std::optional<uint32_t>> Open();
  // Next inbound stream (its ACK is queued); nullopt when none is waiting.
  base::Result<std::optional<uint32_t>> Accept();
  // Queues a Go Away (once): no new streams either way; existing ones go on.
  void GoAway(GoAwayCode code);
  bool RemoteGoneAway() const { return remote_goaway_; }

  // Queues a ping and returns its opaque value.
  uint32_t StartPing(TimePoint now);
  // The round-trip time once the pong arrived (the ping is then forgotten).
  std::optional<Duration> PingResult(uint32_t opaque);
  void ForgetPing(uint32_t opaque) { pings_.erase(opaque); }
  // Latest measured round-trip time, zero when none yet.
  Duration Rtt() const { return rtt_; }

  // ---- stream operations (id from Open or Accept)
  // Copies buffered data out. 0 means nothing yet (wait for StreamChanged);
  // ErrEOF after the remote's FIN; ErrStreamReset after a reset.
  base::Result<size_t> Read(uint32_t id, std::span<uint8_t> out, TimePoint now);
  // After a Read that gave 0, the reader may leave its buffer with the
  // stream while it waits: payload arriving while nothing is buffered is then
  // copied straight into it instead of into the stream's buffer and out
  // again. out must stay valid until TakePosted.
  void PostRead(uint32_t id, std::span<uint8_t> out);
  // Ends the post: the bytes delivered into it (0 when none, or when the
  // stream was reset or closed for reading meanwhile); credits the window as
  // Read does.
  size_t TakePosted(uint32_t id, TimePoint now);
  // Queues up to one frame of data; 0 means no window or output room yet.
  base::Result<size_t> Write(uint32_t id, std::span<const uint8_t> data);
  // The inline write path, which frames the data itself: takes up to max
  // bytes of the stream's send window (0 while it is closed); what the
  // caller does not use it gives back with ReturnSend.
  base::Result<uint32_t> ReserveSend(uint32_t id, uint32_t max);
  void ReturnSend(uint32_t id, uint32_t unused);
  // The stream may send now (window open, not finished or failed); an error
  // when it never will.
  base::Result<bool> CanSend(uint32_t id);
  base::Error CloseWrite(uint32_t id);
  // Drops buffered and later data (credited back so the remote never stalls).
  void CloseRead(uint32_t id);
  void Reset(uint32_t id);
  // The handle is gone: resets the stream unless our side had finished.
  void Release(uint32_t id);

  // ---- inline reading: a sink takes the payload on the read loop's thread
  struct Delivery {
    uint32_t id;
    std::shared_ptr<core::ByteSink> sink;
    std::span<const uint8_t> data;  // in the frame reader's buffer
  };
  // Payload arriving while nothing is buffered is then queued as a delivery
  // (TakeDeliveries) instead of being buffered.
  base::Error ArmSink(uint32_t id, std::shared_ptr<core::ByteSink> sink);
  void DisarmSink(uint32_t id);
  bool SinkArmed(uint32_t id) const;
  // Deliveries to the stream's sink are being made outside the lock.
  bool SinkBusy(uint32_t id) const;
  // The deliveries queued since the last call (out cleared first); their
  // streams are busy until DeliveriesDone.
  void TakeDeliveries(std::vector<Delivery>& out);
  // A delivery's outcome: the bytes taken free the window; rest (what the
  // sink left) is buffered, and a sink that paused or left bytes is
  // disarmed.
  void Delivered(uint32_t id, size_t taken, std::span<const uint8_t> rest, bool pause,
                 TimePoint now);
  void DeliveriesDone(uint32_t id);
  // Buffered bytes to sink (its reader is back after a pause); true when it
  // paused again.
  base::Result<bool> DrainToSink(uint32_t id, core::ByteSink& sink, TimePoint now);

  // ---- output
  bool HasOutput() const { return !out_.empty() || pending_pong_.has_value(); }
  // Moves every queued frame into buf (cleared first); false when none.
  bool TakeOutput(std::vector<uint8_t>& buf);

  // ---- introspection (tests, stats)
  size_t NumStreams() const { return streams_.size(); }
  size_t AcceptQueueSize() const { return accept_q_.size(); }
  // Live inbound streams, accepted or not, counted against max_inbound_streams.
  size_t InboundStreams() const { return inbound_; }
  // A new inbound stream would be taken now: room in the accept backlog and
  // below the live-stream bound.
  bool RoomForInbound() const;
  // The receive windows of all streams together, and the bytes we hold that
  // their readers have not taken (at most about connection_window).
  size_t ReceiveWindows() const { return windows_; }
  size_t Unread() const { return unread_; }
  // Bytes the stream may still send / receive before a window update.
  std::optional<uint32_t> SendWindow(uint32_t id) const;
  std::optional<uint32_t> ReceiveWindow(uint32_t id) const;

 private:
  struct Stream {
    bool inbound = false;
    bool acked = false;  // outbound: ACK received; inbound: ACK sent
    bool local_fin = false;
    bool remote_fin = false;
    bool read_closed = false;
    bool released = false;
    base::Error failure;  // reset or shutdown
    uint32_t send_window = kInitialWindow;
    uint32_t recv_remaining = kInitialWindow;  // the remote may still send this much
    uint32_t window_target = kInitialWindow;   // current receive window size
    TimePoint epoch_start{};
    std::deque<std::vector<uint8_t>> chunks;
    size_t head_offset = 0;
    size_t buffered = 0;
    std::span<uint8_t> posted;  // a waiting reader's buffer (PostRead)
    size_t posted_filled = 0;   // bytes of it delivered, not yet taken
    std::shared_ptr<core::ByteSink> sink;  // ArmSink
    bool sink_busy = false;                // deliveries outside the lock
    size_t delivering = 0;                 // bytes queued for the sink
  };

  base::Error ProtocolError(std::string what);
  base::Error HandleStreamHeader(const Header& h, bool ends, TimePoint now);
  base::Error OnPayload(const Header& h, std::span<const uint8_t> data, bool ends, TimePoint now);
  base::Error FinishStreamFrame(const Header& h);
  void QueueFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length);
  void QueueRst(uint32_t id);
  void DropBuffer(Stream& s);
  // Of n bytes of payload arriving now, those that may end up buffered.
  size_t WouldBuffer(const Stream& s, size_t n) const;
  void MaybeCredit(uint32_t id, Stream& s, TimePoint now, bool force);
  void MaybeErase(uint32_t id);
  bool IsRemoteId(uint32_t id) const;
  base::Result<Stream*> Find(uint32_t id);
  // Find, and the stream may still send: not failed, not half-closed by us,
  // and the session not shut down.
  base::Result<Stream*> FindWritable(uint32_t id);

  Role role_;
  Config cfg_;
  Events& events_;
  std::unordered_map<uint32_t, Stream> streams_;
  std::deque<uint32_t> accept_q_;
  uint64_t next_id_;
  size_t ack_backlog_ = 0;
  size_t inbound_ = 0;
  size_t windows_ = 0;  // sum of window_target over streams_
  size_t unread_ = 0;   // sum of buffered over streams_
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool shutdown_ = false;
  base::Error shutdown_err_;
  std::unordered_map<uint32_t, TimePoint> pings_;
  std::unordered_map<uint32_t, Duration> pongs_;
  uint32_t next_ping_ = 1;
  Duration rtt_{0};
  std::optional<uint32_t> pending_pong_;
  std::vector<uint8_t> out_;
  std::vector<uint32_t> blocked_on_output_;
  std::vector<Delivery> deliveries_;
};

}  // namespace libp2p::muxer::yamux
