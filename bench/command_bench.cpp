// Cost of run_command alone (no Python): ns per "feed" of a ~150-byte
// derivatives command and MB/s for a 1,000-event "feed_batch", on a warm
// handle that reuses its working storage.
#include <chrono>
#include <cstdio>
#include <string>

#include "quelta/spec_reader.h"
#include "quelta_protocol/command.h"

using namespace quelta;

namespace {

// Returns the mean nanoseconds per call of the fastest round; taking the minimum drops rounds
// slowed by warm-up or other load. per_round must be above zero because it divides the elapsed
// time, and zero rounds would return the 1e300 start value.
template <class F>
double best_ns(F&& f, int rounds, int per_round) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / per_round);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  RadarSpec spec;
  // A true result here means the spec text was rejected, so the run ends with exit code 1 before
  // timing.
  if (read_spec_text(R"({"signals":[["oi_delta",[5,0.05]],["funding_flip",[0.001]],["liq_cluster",[10,100]]]})", spec)) return 1;
  Dataset dataset;
  protocol::CommandScratch scratch;
  const std::string feed =
      R"({"cmd":"feed","symbol":"BTC-PERP","event":{"kind":"derivatives","ts":1712000000000,"open_interest":15234.57,"funding_rate":-0.000231,"mark_price":143.27}})";
  double ns = best_ns([&] { protocol::run_command(spec, dataset, feed, scratch); }, quick ? 3 : 7, quick ? 20000 : 200000);
  std::printf("feed (%zu B): %.0f ns per command [%s]\n", feed.size(), ns, scratch.response.c_str());

  std::string batch = R"({"cmd":"feed_batch","symbol":"ETH-PERP","events":[)";
  // The comma precedes every event but the first, and timestamps rise by one, from 1712000000000
  // to 1712000000999.
  for (int i = 0; i < 1000; ++i) {
    if (i) batch += ',';
    batch += R"({"kind":"derivatives","ts":)" + std::to_string(1712000000000 + i) +
             R"(,"open_interest":15234.57,"funding_rate":-0.000231,"mark_price":143.27})";
  }
  batch += "]}";
  double bns = best_ns([&] { protocol::run_command(spec, dataset, batch, scratch); }, quick ? 3 : 7, quick ? 20 : 200);
  // Bytes per nanosecond times 1000 gives MB/s: 150,000 bytes in 300,000 ns is 0.5, so 500 MB/s.
  // The printed response is the last one, the only sign of whether commands succeeded.
  std::printf("feed_batch 1000 events (%zu KB): %.1f us, %.0f MB/s [%s]\n", batch.size() / 1000, bns / 1000,
              batch.size() / bns * 1000, scratch.response.c_str());
  return 0;
}
