// base::Chan put/take throughput with several producers and one consumer,
// side by side with the textbook queue (std::deque under one mutex and one
// condition variable, notifying on every operation). Prints the ratio.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/counter_reporter.h"
#include "base/chan.h"

namespace {

// The reference: what one writes without thinking about wake-ups.
class DequeQueue {
 public:
  explicit DequeQueue(size_t cap) : cap_(cap) {}
  void Put(int v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    // It notifies on every push, even with no consumer waiting; that per-operation wake is the
    // cost the reference keeps.
    notEmpty_.notify_one();
  }
  int Take() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<int> q_;
  size_t cap_;
};

constexpr int kItems = 200000;
constexpr size_t kCap = 2000;  // the packet queues' capacity

template <typename PutFn, typename TakeFn>
void RunProducers(benchmark::State& state, PutFn put, TakeFn take) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> ts;
    // Each producer puts kItems / producers items, for example 25000 each with 8 producers; an
    // uneven split would leave the remainder neither put nor taken.
    const int per = kItems / producers;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&] {
        for (int i = 0; i < per; ++i) put(i);
      });
    }
    // The main thread is the only consumer and takes exactly per * producers items. It joins only
    // after draining, because producers can block on a full queue until it takes.
    long long sum = 0;
    for (int i = 0; i < per * producers; ++i) sum += take();
    benchmark::DoNotOptimize(sum);
    for (auto& t : ts) t.join();
  }
  // Counts the items actually moved, so items_per_second measures the same work for both queues.
  state.SetItemsProcessed(state.iterations() * (kItems / producers) * producers);
}

void BM_Chan(benchmark::State& state) {
  base::Chan<int> ch(kCap);
  auto ctx = base::Context::Background();
  RunProducers(
      state, [&](int v) { (void)ch.Put(ctx, v); }, [&] { return *ch.Take(ctx); });
}

void BM_DequeQueue(benchmark::State& state) {
  DequeQueue q(kCap);
  RunProducers(
      state, [&](int v) { q.Put(v); }, [&] { return q.Take(); });
}

// UseRealTime measures wall-clock time across all threads and adds the /real_time suffix that main
// looks up.
BENCHMARK(BM_Chan)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequeQueue)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Maps each run name to its items per second, or to the median when repetitions were requested.
  const auto rates = rep.Counter("items_per_second");
  for (int p : {1, 4, 8}) {
    auto a = rates.find("BM_Chan/" + std::to_string(p) + "/real_time");
    auto b = rates.find("BM_DequeQueue/" + std::to_string(p) + "/real_time");
    // Prints only when both runs for p exist and the reference rate is positive, for example 40
    // M/s against 10 M/s gives 4x.
    if (a != rates.end() && b != rates.end() && b->second > 0) {
      std::cout << "ratio: chan vs deque-queue, producers=" << p << ": " << a->second / 1e6 << " vs "
                << b->second / 1e6 << " M items/s " << a->second / b->second << "x\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
