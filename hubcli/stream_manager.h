// StreamManager keeps one bidirectional Stream call open to the control
// plane for the joined network: while started it opens a stream on each
// creation tick (every 3 s) when none is open and a network number is set,
// sends a StreamRequest with that number on every send tick (every 5 s, so
// a stream opened at 3 s sends first at 5 s), and hands each StreamResponse,
// one at a time and in arrival order, to the message callback on its
// receive thread. Any failure drops the stream; the next creation tick opens
// a new one while the manager is started.
//
//   stopped --Start--> started, no stream --tick, number set, open ok--> streaming
//   streaming --send/receive failure--> started, no stream
//   any started state --Stop / SetNetworkID--> stopped
//
// Threads: one creation thread per started period, one send and one receive
// thread per stream; Stop joins them all. Timing comes from the clock given.
// The manager's lock guards only the current stream and its cancel
// function; it is never held while sending, receiving, calling the callback
// or waiting for threads. Stop must not be called with a lock held that the
// callback takes, nor from the callback itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "zarvexcloud/api/peer/service/v1/client.h"

namespace hubcli {

class StreamManager {
 public:
  using MetadataFunc = std::function<peer::service::v1::Metadata()>;
  using MessageFunc = std::function<void(const peer::service::v1::StreamResponse&)>;

  static constexpr base::Duration kCreateInterval = std::chrono::seconds(3);
  static constexpr base::Duration kSendInterval = std::chrono::seconds(5);

  // ctx: the client's context (streams are opened under it); metadata: a
  // copy of the client's call metadata, taken when a stream opens.
  StreamManager(peer::service::v1::PeerClient& peerClient, base::Context ctx, MetadataFunc metadata,
                MessageFunc onMessage, base::Duration sendInterval = kSendInterval,
                base::Clock& clock = base::RealClock());
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Starts the manager when it is stopped; otherwise does nothing.
  void Start();
  // Stops it when started: drops the open stream (and then clears the
  // network number), and returns once every thread of the manager has ended.
  void Stop();
  // Stops the manager first when a stream is open, then stores the number.
  void SetNetworkID(int64_t id);
  int64_t GetNetworkID() const { return networkID.load(); }
  bool IsActive() const { return active.load(); }
  // True while started and a stream is open.
  bool GetStreamStatus() const;

 private:
  using StreamPtr = std::shared_ptr<peer::service::v1::Peer_StreamClient>;

  void run(base::Context runCtx);
  base::Result<StreamPtr> createStream(const base::Context& runCtx);
  void sendLoop(StreamPtr s);
  bool sendRequest(const StreamPtr& s);
  void recvLoop(StreamPtr s);
  bool isCurrent(const StreamPtr& s) const;
  // Half-closes and forgets s when it is still the current stream.
  void dropIfCurrent(const StreamPtr& s);

  peer::service::v1::PeerClient& peerClient;
  base::Clock& clock;
  base::Context ctx;
  MetadataFunc metadata;
  MessageFunc onMessage;
  const base::Duration sendInterval;
  std::atomic<bool> active{false};
  std::atomic<int64_t> networkID{0};

  mutable std::mutex mu;    // guards stream and cancel
  StreamPtr stream;         // the open stream, or null
  base::CancelFunc cancel;  // ends the current stream's context

  std::mutex lifeMu;                     // serialises Start and Stop
  std::unique_ptr<base::Ticker> ticker;  // creation ticker of the started period
  std::unique_ptr<base::Ticker> sendTicker;
  base::CancelFunc runCancel;
  std::thread runThread;
  base::WaitGroup wg;  // send and receive threads
};

}  // namespace hubcli
