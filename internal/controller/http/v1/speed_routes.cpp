// The traffic-speed event stream of the TUN interface and the NAT check.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "internal/controller/http/v1/routes.h"
#include "internal/global/global.h"
#include "pkg/network/network.h"
#include "pkg/network/stun.h"

namespace internal::controller::http::v1 {

namespace resp = pkg::response;
namespace stun = pkg::network::stun;
using pkg::httpserver::StreamStep;

base::Error zarvexRoutes::GetSpeedSSE(Ctx& c) {
  auto name = t.GetDeviceName();
  if (!name) {
    l.Error("获取网卡名称失败", "error", name.error());
    return Fail(c, 500, resp::kCodeFailed, "获取网卡名称失败");
  }
  // A stream holds its connection for as long as the client likes: one
  // client may not take them all.
  auto slot = streams->Take(c.IP());
  if (!slot) {
    c.Set("Retry-After", "1");
    return Fail(c, 429, resp::kCodeFailed, "事件流过多，请先关闭其他页面");
  }
  c.Set("Cache-Control", "no-cache");
  c.Set("Connection", "keep-alive");
  c.Set("Transfer-Encoding", "chunked");
  c.Status(200);

  // The stream runs on the server's I/O thread, which must not sleep: each
  // event is two steps, the first sample and then, one interval later, the
  // second sample with the event.
  struct Sampler {
    std::string name;
    std::chrono::milliseconds interval;
    pkg::logger::Interface* log;
    std::optional<std::vector<pkg::network::Stats>> first;
    std::shared_ptr<void> slot;  // given back when the stream ends
  };
  auto s = std::make_shared<Sampler>(
      Sampler{*name, opts.speedInterval, &l, std::nullopt, std::move(slot)});
  c.SetBodyStream(
      "text/event-stream",
      [s](const base::Context&) -> StreamStep {
        auto sample = pkg::network::Get();
        if (!sample) {
          s->log->Error("获取网卡速度失败", sample.error());
          return StreamStep{"", std::chrono::milliseconds(0), true};
        }
        if (!s->first) {
          s->first = std::move(*sample);
          return StreamStep{"", s->interval, false};
        }
        const pkg::network::Speed sp = pkg::network::SpeedBetween(*s->first, *sample, s->name);
        s->first.reset();
        const auto event = resp::Success({{"recv", sp.recv}, {"send", sp.send}});
        return StreamStep{fmt::format("data: {}\n\n", event.Dump()), std::chrono::milliseconds(0),
                          false};
      },
      [log = &l](const base::Error& err) {
        if (err) log->Info("sse write", err);
      });
  return {};
}

base::Error zarvexRoutes::CheckNat(Ctx& c) {
  stun::Options o = opts.stun;
  if (o.server.empty()) o.server = global::StunServer();
  auto d = stun::Discover(c.Context(), o);
  if (!d) {
    l.Error("NAT类型检查失败", "error", d.error());
    return Fail(c, 500, resp::kCodeFailed, "NAT类型检查失败");
  }
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  if (d->mapped) {
    report["ipFamily"] = d->mapped->family;
    report["ip"] = d->mapped->ip;
    report["port"] = d->mapped->port;
  }
  report["nat"] = std::string(stun::NATTypeName(d->nat));
  return OK(c, std::move(report));
}

}  // namespace internal::controller::http::v1
