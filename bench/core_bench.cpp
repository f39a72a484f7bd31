// core_bench: the hot paths of the market core.
//
//   1. ns per ingest of one derivatives event into a warm state of a
//      1,000-symbol dataset (map lookup + ring write);
//   2. bytes per symbol state when every ring holds W values;
//   3. the scan's parallel step (each symbol's state built and weighed) for a
//      10,000-symbol x 20-event batch on 1 and 2 workers, and the speedup;
//      plus a whole scan of that batch, and beside it what two workers
//      gain on this machine for plain independent arithmetic.
//
// Usage: core_bench [repeats]   (default 7; the best run is reported)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quelta/dataset.h"
#include "quelta/scan.h"
#include "quelta/symbol_state.h"
#include "quelta/worker_pool.h"

using namespace quelta;
using Clock = std::chrono::steady_clock;

namespace {

volatile double g_sink = 0;  // keeps results alive

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<Signal> bench_signals(double window) {
  return {Signal{SignalKind::OiDelta, {window - 1, 0.05}, 2.0}, Signal{SignalKind::FundingFlip, {0.0005}, 1.0},
          Signal{SignalKind::BookImbalance, {0.6}, 0.5}, Signal{SignalKind::LiqCluster, {5, 40}, 1.0},
          Signal{SignalKind::OiPriceDivergence, {window - 1, 0.03}, 1.5}};
}

std::string symbol_name(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "SYM%05zu", i);
  return buf;
}

void bench_ingest(int repeats) {
  const std::vector<Signal> signals = bench_signals(20);
  Dataset dataset;
  for (std::size_t i = 0; i < 1000; ++i) {
    for (int k = 0; k < 25; ++k) dataset.ingest(symbol_name(i), Derivatives{k, 1000.0 + k, 0.0001, 100.0}, signals);
  }
  const std::string target = symbol_name(500);
  constexpr int kEvents = 2'000'000;
  double best = 1e9;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kEvents; ++k) {
      dataset.ingest(target, Derivatives{k, 1000.0 + (k & 63), 0.0001, 100.0 + (k & 7)}, signals);
    }
    best = std::min(best, seconds_since(t0) * 1e9 / kEvents);
  }
  g_sink = g_sink + static_cast<double>(dataset.size());
  std::printf("ingest, one derivatives event, warm state (1,000 symbols): %.1f ns\n", best);
}

void bench_state_bytes() {
  // A map node holds the key string and the state beside the tree links.
  constexpr std::size_t kNodeLinks = 32;
  for (std::uint64_t w : {2u, 20u, 100u}) {
    SymbolState state(w);
    for (std::uint64_t k = 0; k < w; ++k) {
      state.apply(Derivatives{static_cast<std::int64_t>(k), 1, 2, 3});
      state.apply(Liquidation{static_cast<std::int64_t>(k), Side::Buy, 1, 2});
    }
    const std::size_t bytes = sizeof(SymbolState) + state.heap_bytes();
    std::printf("symbol state, W = %3llu values per ring: %zu bytes (%zu with its dataset entry, short symbol)\n",
                static_cast<unsigned long long>(w), bytes, bytes + kNodeLinks + sizeof(std::string));
  }
}

EventLists make_batch(std::size_t symbols, std::size_t events_each) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  EventLists batch;
  batch.reserve(symbols);
  for (std::size_t i = 0; i < symbols; ++i) {
    SymbolEvents entry{symbol_name(i), {}};
    entry.events.reserve(events_each);
    for (std::size_t k = 0; k < events_each; ++k) {
      const auto ts = static_cast<std::int64_t>(k);
      switch (k % 4) {
        case 0:
        case 1: entry.events.push_back(Derivatives{ts, 1000 * u(rng), 0.001 * (u(rng) - 0.5), 100 + u(rng)}); break;
        case 2: entry.events.push_back(Orderbook{ts, 500 * u(rng), 500 * u(rng), 99.5, 100.5}); break;
        default: entry.events.push_back(Liquidation{ts, Side::Sell, 10 * u(rng), 100.0}); break;
      }
    }
    batch.push_back(std::move(entry));
  }
  return batch;
}

double build_ms(const std::vector<Signal>& signals, const EventLists& batch, WorkerPool& pool) {
  const auto t0 = Clock::now();
  const std::vector<double> severities = weigh_batch(signals, batch, &pool);
  const double ms = seconds_since(t0) * 1e3;
  g_sink = g_sink + severities.back();
  return ms;
}

// Independent integer arithmetic, item by item, through the same pool and
// in runs of the same length as the weighing: what two workers can gain on
// this machine when nothing is shared but the processor itself (a virtual
// machine's two processors may be two threads of one core).
double arithmetic_ms(WorkerPool& pool, std::vector<std::uint64_t>& out) {
  const auto t0 = Clock::now();
  pool.for_each_run(out.size(), 204, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::uint64_t a = i, b = i + 1, c = i + 2, d = i + 3;
      for (int k = 0; k < 64; ++k) {
        a = a * 3 + b;
        b = b * 5 + c;
        c = c * 7 + d;
        d = d * 9 + a;
      }
      out[i] = a ^ b ^ c ^ d;
    }
  });
  return seconds_since(t0) * 1e3;
}

void bench_build(int repeats) {
  const std::vector<Signal> signals = bench_signals(20);
  const EventLists batch = make_batch(10'000, 20);
  WorkerPool one(1);
  WorkerPool two(2);
  // Warm the allocator's arenas and the threads, then alternate the two
  // pools so that both meet the same conditions; the best run counts.
  for (int r = 0; r < 3; ++r) {
    build_ms(signals, batch, one);
    build_ms(signals, batch, two);
  }
  // A round takes a millisecond or two, so take several times as many as
  // the other cases: the best of them is what the machine can do.
  double ms1 = 1e9, ms2 = 1e9;
  for (int r = 0; r < 4 * repeats; ++r) {
    ms1 = std::min(ms1, build_ms(signals, batch, one));
    ms2 = std::min(ms2, build_ms(signals, batch, two));
  }
  std::printf("state building and weighing, 10,000 symbols x 20 events: %.2f ms on 1 worker, %.2f ms on %zu workers, "
              "speedup %.2fx\n",
              ms1, ms2, two.workers(), ms1 / ms2);
  std::vector<std::uint64_t> out(10'000);
  double a1 = 1e9, a2 = 1e9;
  for (int r = 0; r < 4 * repeats; ++r) {
    a1 = std::min(a1, arithmetic_ms(one, out));
    a2 = std::min(a2, arithmetic_ms(two, out));
  }
  g_sink = g_sink + static_cast<double>(out[0]);
  std::printf("the machine, independent arithmetic in the same runs: %.2f ms on 1 worker, %.2f ms on %zu workers, "
              "speedup %.2fx\n",
              a1, a2, two.workers(), a1 / a2);

  RadarSpec spec;
  spec.signals = signals;
  spec.threshold = 0.0;
  spec.limit = 100;
  for (WorkerPool* pool : {&one, &two}) {
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
      ScanResult result;
      const auto t0 = Clock::now();
      if (scan_events(spec, batch, result, pool)) std::abort();
      best = std::min(best, seconds_since(t0) * 1e3);
      g_sink = g_sink + static_cast<double>(result.scanned);
    }
    std::printf("whole scan of that batch (evaluate, rank, keep 100) on %zu worker(s): %.2f ms\n", pool->workers(),
                best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  bench_ingest(repeats);
  bench_state_bytes();
  bench_build(repeats);
  return 0;
}
