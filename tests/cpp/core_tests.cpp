// Core tests: rings and the window rule, symbol state, evaluation to the bit,
// scan selection and ranking, the worker pool (determinism, fork).
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "quelta/dataset.h"
#include "quelta/evaluate.h"
#include "quelta/event_reader.h"
#include "quelta/ring.h"
#include "quelta/scan.h"
#include "quelta/symbol_state.h"
#include "quelta/worker_pool.h"
#include "quelta_json/reader.h"

using namespace quelta;

namespace {

// The state a dataset holds for `symbol` (which must be there).
const SymbolState& state_of(const Dataset& d, std::string_view symbol) {
  // Symbols are compared one by one, and the result is a reference into the dataset, so the
  // dataset must outlive it and stay unchanged while it is used.
  for (const auto& [name, state] : d) {
    if (name == symbol) return state;
  }
  // A string_view need not end in a null byte, hence the explicit length. With no state to refer
  // to, the helper aborts instead of recording a failure.
  std::fprintf(stderr, "no state for %.*s\n", static_cast<int>(symbol.size()), symbol.data());
  std::abort();
}

// The ts() a state reports before any event has arrived.
constexpr std::int64_t kTsMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Signal sig(SignalKind kind, std::vector<double> params, double weight = 1.0) {
  return Signal{kind, std::move(params), weight};
}

// By default there is no limit and the threshold is 0, so every symbol whose severity is not NaN
// is selected.
RadarSpec spec_of(std::vector<Signal> signals, double threshold = 0.0,
                  std::optional<std::uint64_t> limit = std::nullopt) {
  RadarSpec spec;
  spec.signals = std::move(signals);
  spec.threshold = threshold;
  spec.limit = limit;
  return spec;
}

Event deriv(std::int64_t ts, double oi, double funding, double mark) { return Derivatives{ts, oi, funding, mark}; }
// The second and third arguments are the volumes that the state keeps as bid_volume and
// ask_volume; the last two fields are fixed because no check here depends on them.
Event book(std::int64_t ts, double bid, double ask) { return Orderbook{ts, bid, ask, 1.0, 2.0}; }
Event liq(std::int64_t ts, double qty) { return Liquidation{ts, Side::Sell, qty, 100.0}; }

// The window is derived from `signals` before the first event is applied, so pass the same signals
// that will be scored later; a state built for shorter lookbacks has already dropped the older
// values.
SymbolState state_with(std::span<const Signal> signals, std::initializer_list<Event> events) {
  SymbolState s = SymbolState::new_for_spec(signals);
  for (const Event& e : events) s.apply(e);
  return s;
}

// Index 0 is the oldest value still held, so the list reads in arrival order.
std::vector<double> oi_values(const SymbolState& s) {
  std::vector<double> out;
  for (std::size_t i = 0; i < s.derivatives().size(); ++i) out.push_back(s.derivatives()[i].open_interest);
  return out;
}

std::vector<double> liq_values(const SymbolState& s) {
  std::vector<double> out;
  for (std::size_t i = 0; i < s.liquidations().size(); ++i) out.push_back(s.liquidations()[i]);
  return out;
}

// A missing key records a failure and returns NaN, so the caller's bit comparison with a number
// fails as well. The reported line is the one in this helper; the key in the message tells which
// check it was.
double factor(const Evaluation& ev, const std::string& key) {
  for (const auto& [k, v] : ev.factors) {
    if (k == key) return v;
  }
  check::fail(__FILE__, __LINE__, "no factor " + key);
  return std::nan("");
}

// Gives the score of a single signal before evaluate() weighs and rounds it. The state is sized
// for this signal alone, so no other signal widens its window.
double score_of(const Signal& signal, std::initializer_list<Event> events) {
  const Signal one[] = {signal};
  return signal_score(state_with(one, events), signal);
}

// Compares representations instead of using ==: -0.0 and +0.0 differ, and a NaN equals a NaN with
// the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Demands the same alerts in the same order with identical bits, with no tolerance, since a scan
// must not depend on how its work was split among threads. Sizes are compared before any indexing.
bool same_result(const ScanResult& a, const ScanResult& b) {
  if (a.scanned != b.scanned || a.alerts.size() != b.alerts.size()) return false;
  for (std::size_t i = 0; i < a.alerts.size(); ++i) {
    const Alert& x = a.alerts[i];
    const Alert& y = b.alerts[i];
    if (x.symbol != y.symbol || x.ts != y.ts || !same_bits(x.severity, y.severity)) return false;
    if (x.factors.size() != y.factors.size()) return false;
    for (std::size_t k = 0; k < x.factors.size(); ++k) {
      if (x.factors[k].first != y.factors[k].first || !same_bits(x.factors[k].second, y.factors[k].second)) {
        return false;
      }
    }
  }
  return true;
}

// Keeps the order of the alerts, so one comparison checks selection and ranking together.
std::vector<std::string> alert_symbols(const ScanResult& r) {
  std::vector<std::string> out;
  for (const Alert& a : r.alerts) out.push_back(a.symbol);
  return out;
}

// ------------------------------------------------------------ ring, window

void test_as_count() {
  // Fractions are cut towards zero and negative values count as 0.
  CHECK_EQ(as_count(0.9), 0u);
  CHECK_EQ(as_count(3.7), 3u);
  CHECK_EQ(as_count(-2.0), 0u);
  CHECK_EQ(as_count(-0.0), 0u);
  // Finite values too large for 64 bits saturate; 2^64 itself, on the next line, is the first that
  // does not fit.
  CHECK_EQ(as_count(1e20), kU64Max);
  CHECK_EQ(as_count(18446744073709551616.0), kU64Max);
  CHECK_EQ(as_count(18446744073709549568.0), 18446744073709549568u);  // largest double below 2^64
  // Infinity does not saturate as 1e20 does: values that are not finite count as 0.
  CHECK_EQ(as_count(std::numeric_limits<double>::infinity()), 0u);
  CHECK_EQ(as_count(-std::numeric_limits<double>::infinity()), 0u);
  CHECK_EQ(as_count(std::nan("")), 0u);
}

void test_window_rule() {
  using K = SignalKind;
  auto window = [](std::vector<Signal> s) { return SymbolState::window_for(s); };
  // The parameters of these two kinds are scales, not lookbacks, so neither 0.001 nor 50 widens
  // the window and the minimum of 2 remains.
  CHECK_EQ(window({sig(K::FundingFlip, {0.001}), sig(K::BookImbalance, {50})}), 2u);
  CHECK_EQ(window({sig(K::OiDelta, {1, 1})}), 2u);
  // Looking back 5 entries takes the latest one plus 5 before it, 6 in all.
  CHECK_EQ(window({sig(K::OiDelta, {5, 1})}), 6u);
  // The longest lookback decides: the larger of 5 and 10, plus 1, is 11.
  CHECK_EQ(window({sig(K::OiDelta, {5, 0.1}), sig(K::LiqCluster, {10, 100})}), 11u);
  // 0.5 is cut to 0, which gives a window of 1, raised to the minimum of 2.
  CHECK_EQ(window({sig(K::OiPriceDivergence, {0.5, 1})}), 2u);
  // 2.9 is cut to 2, plus 1 gives 3; rounding to the nearest would give 4.
  CHECK_EQ(window({sig(K::OiPriceDivergence, {2.9, 1})}), 3u);
  CHECK_EQ(window({sig(K::LiqCluster, {-4, 1})}), 2u);
  CHECK_EQ(window({sig(K::LiqCluster, {1e20, 1})}), 2u);  // 2^64 - 1 + 1 wraps to 0, raised to 2
  // The 1 is added after the maximum is taken: the maximum of 2^64 - 1 and 7 wraps to 0 and is
  // raised to 2. Adding it per signal would give 8 here.
  CHECK_EQ(window({sig(K::LiqCluster, {1e20, 1}), sig(K::OiDelta, {7, 1})}), 2u);
  CHECK_EQ(window({sig(K::OiDelta, {})}), 2u);  // no first parameter counts as 0
  // The 1e6 of funding_flip is a scale and is ignored; only the 3 of oi_delta counts, giving 3 +
  // 1.
  CHECK_EQ(window({sig(K::FundingFlip, {1e6}), sig(K::OiDelta, {3, 1})}), 4u);
}

void test_rings_keep_the_window() {
  using K = SignalKind;
  // window 2: three derivatives events keep the second and third
  const Signal flip[] = {sig(K::FundingFlip, {0.001})};
  SymbolState s2 = state_with(flip, {deriv(1, 10, 0.1, 100), deriv(2, 20, 0.2, 200), deriv(3, 30, 0.3, 300)});
  CHECK_EQ(s2.window(), 2u);
  CHECK(oi_values(s2) == (std::vector<double>{20, 30}));
  // Index 0 is now the second event. Funding rate and mark price are checked too, so the fields of
  // one event must stay together when the oldest entry is dropped.
  CHECK_EQ(s2.derivatives()[0].funding_rate, 0.2);
  CHECK_EQ(s2.derivatives()[1].mark_price, 300.0);

  // window 6 through many wraps of the storage
  const Signal six[] = {sig(K::LiqCluster, {5, 1})};
  SymbolState s6 = SymbolState::new_for_spec(six);
  // Each event carries i as both time and quantity, so after 23 events in a window of 6 the values
  // left must be 18 to 23.
  for (int i = 1; i <= 23; ++i) s6.apply(liq(i, i));
  CHECK(liq_values(s6) == (std::vector<double>{18, 19, 20, 21, 22, 23}));
  // Wrapping reuses the slots in place; the storage never has to exceed the window.
  CHECK(s6.liquidations().capacity() <= 6);

  // window 11: the twelfth liquidation drops the first
  const Signal eleven[] = {sig(K::OiDelta, {5, 0.1}), sig(K::LiqCluster, {10, 100})};
  SymbolState s11 = SymbolState::new_for_spec(eleven);
  // Fills the window of 11 exactly, so nothing has been dropped yet and the first value is still
  // 1.
  for (int i = 1; i <= 11; ++i) s11.apply(liq(i, i));
  CHECK_EQ(s11.liquidations().size(), 11u);
  CHECK_EQ(s11.liquidations()[0], 1.0);
  s11.apply(liq(12, 12));
  CHECK_EQ(s11.liquidations().size(), 11u);
  CHECK_EQ(s11.liquidations()[0], 2.0);
  CHECK_EQ(s11.liquidations()[10], 12.0);
  // Each kind of event has a ring of its own, so twelve liquidations leave the derivatives ring
  // empty.
  CHECK(s11.derivatives().empty());

  // a huge window reserves nothing up front
  const Signal huge[] = {sig(K::OiDelta, {1e9, 1})};
  SymbolState big = SymbolState::new_for_spec(huge);
  // The window is the lookback of 1e9 plus 1. Storage follows the values actually held, which the
  // capacity checks below pin down.
  CHECK_EQ(big.window(), 1000000001u);
  CHECK_EQ(big.heap_bytes(), 0u);
  for (int i = 0; i < 3; ++i) big.apply(deriv(i, i, 0, 1));
  CHECK(big.derivatives().capacity() <= 4);
  for (int i = 0; i < 1000; ++i) big.apply(deriv(i, i, 0, 1));
  // 3 + 1000 values are held by now, and doubling may leave at most twice that many slots. Times
  // that start again from 0 do not matter, because the ring keeps arrival order.
  CHECK(big.derivatives().capacity() <= 2 * 1003);
  CHECK_EQ(big.derivatives().size(), 1003u);
}

void test_ring_reserve() {
  Ring<double> capped;
  // Ten slots are asked for under a bound of 6, so the bound wins.
  capped.reserve(10, 6);
  CHECK_EQ(capped.capacity(), 6u);
  // Eight pushes into six slots drop 1 and 2, leaving 3 to 8.
  for (int i = 1; i <= 8; ++i) capped.push(i, 6);
  CHECK_EQ(capped.size(), 6u);
  CHECK_EQ(capped[0], 3.0);
  CHECK_EQ(capped.back(), 8.0);
  CHECK_EQ(capped.capacity(), 6u);

  // fewer slots than values: the ring grows past them, order kept
  Ring<double> short_of;
  // One value is already held when the reservation arrives, so growth has to carry it over and
  // keep it in front.
  short_of.push(-1, 100);
  short_of.reserve(3, 100);
  for (int i = 0; i < 10; ++i) short_of.push(i, 100);
  CHECK_EQ(short_of.size(), 11u);
  bool ordered = short_of[0] == -1.0;
  // The ring holds -1, 0, 1, ..., 9, so index i must hold i - 1.
  for (std::size_t i = 1; i < short_of.size(); ++i) ordered = ordered && short_of[i] == static_cast<double>(i - 1);
  CHECK(ordered);
  short_of.reserve(2, 100);  // never shrinks
  CHECK(short_of.capacity() >= 11u);
}

// Many small reservations in a row (one-event batches into a large window)
// grow the storage geometrically, as single appends do: a handful of
// storage changes for tens of thousands of values, never more than twice
// the values held. A reservation into empty storage takes exactly what it
// asks for.
void test_ring_grows_geometrically() {
  // Far above the number of values pushed, so the bound neither drops a value nor limits growth
  // and only the growth rule is measured.
  constexpr std::uint64_t kBound = 10'000'001;
  constexpr int kValues = 40'000;
  // The first pass reserves one more slot before each push. The second skips that for every third
  // push, starting with the very first, so that growth by reserve() and growth by push() alternate
  // on the same storage.
  for (bool mixed : {false, true}) {
    Ring<double> ring;
    std::size_t changes = 0, last = 0;
    bool within_twice = true;
    for (int i = 0; i < kValues; ++i) {
      if (!mixed || i % 3 != 0) ring.reserve(ring.size() + 1, kBound);
      ring.push(i, kBound);
      // `last` starts at 0, so the first allocation counts as a change too.
      if (ring.capacity() != last) {
        ++changes;
        last = ring.capacity();
      }
      // The floor of 4 allows for a small first allocation, when twice the size would be only 2.
      within_twice = within_twice && ring.capacity() <= std::max<std::size_t>(4, 2 * ring.size());
    }
    CHECK_EQ(ring.size(), static_cast<std::size_t>(kValues));
    CHECK_EQ(ring[0], 0.0);
    CHECK_EQ(ring.back(), static_cast<double>(kValues - 1));
    // Starting at one slot and doubling, the capacities are 1, 2, 4, ..., 65,536, which is 17
    // allocations; 32,768 would still be too small for 40,000 values. Growing by one slot each
    // time would take tens of thousands.
    CHECK(changes <= 17);  // about log2(40,000)
    CHECK(within_twice);
  }
  Ring<double> exact;
  exact.reserve(7, kBound);
  CHECK_EQ(exact.capacity(), 7u);
  // Nine slots are asked for, but twice the present 7 is more, so it becomes 14.
  exact.reserve(9, kBound);  // growth at least doubles
  CHECK_EQ(exact.capacity(), 14u);
  // Twice 14 is only 28, so the request of 100 is met exactly.
  exact.reserve(100, kBound);  // or takes what is asked for when that is more
  CHECK_EQ(exact.capacity(), 100u);
  // Both the request of 500 and the doubling to 200 exceed the bound of 150.
  exact.reserve(500, 150);  // capped at the bound
  CHECK_EQ(exact.capacity(), 150u);
}

void test_apply() {
  using K = SignalKind;
  const Signal signals[] = {sig(K::OiDelta, {3, 1})};
  SymbolState fresh = SymbolState::new_for_spec(signals);
  // Starting at the smallest possible time lets the first event set ts() whatever its sign, with
  // no separate flag for "nothing seen yet".
  CHECK_EQ(fresh.ts(), kTsMin);
  CHECK(!fresh.book());

  // one liquidation: only its qty and ts are kept
  SymbolState one = state_with(signals, {Liquidation{42, Side::Buy, 2.5, 43010.0}});
  CHECK(liq_values(one) == std::vector<double>{2.5});
  CHECK(one.derivatives().empty());
  CHECK(!one.book());
  CHECK_EQ(one.ts(), 42);

  // the later book replaces the earlier one
  SymbolState books = state_with(signals, {book(1, 300, 100), book(2, 7, 9)});
  CHECK(books.book().has_value());
  CHECK_EQ(books.book()->bid_volume, 7.0);
  CHECK_EQ(books.book()->ask_volume, 9.0);

  // late events append in arrival order and leave ts at the largest
  SymbolState late = state_with(signals, {deriv(10, 1, 0, 1), deriv(5, 2, 0, 1)});
  // ts() is a running maximum, not the time of the last arrival: 10 followed by 5 stays 10, while
  // the values keep arrival order.
  CHECK_EQ(late.ts(), 10);
  CHECK(oi_values(late) == (std::vector<double>{1, 2}));
  // An event at the smallest time leaves ts() as in a fresh state, so ts() alone does not tell
  // whether events have arrived.
  SymbolState at_min = state_with(signals, {liq(kTsMin, 1)});
  CHECK_EQ(at_min.ts(), kTsMin);
  // Of two negative times the larger, -5, is kept; a maximum that started at 0 would fail here.
  SymbolState negative = state_with(signals, {liq(-5, 1), liq(-7, 1)});
  CHECK_EQ(negative.ts(), -5);
}

void test_dataset() {
  using K = SignalKind;
  const std::vector<Signal> signals = {sig(K::LiqCluster, {4, 1})};
  Dataset d;
  d.ingest("ETH", liq(1, 1), signals);
  d.ingest("BTCUSD", liq(2, 2), signals);
  d.ingest("BTC", liq(3, 3), signals);
  d.ingest("", liq(4, 4), signals);
  d.ingest("btc", liq(5, 5), signals);
  d.ingest("BTC", liq(6, 6), signals);
  std::vector<std::string> order;
  for (const auto& [symbol, state] : d) order.push_back(symbol);
  // Iteration follows the bytes of the symbols, not the order of arrival: the empty name first, a
  // prefix before the longer name, and upper case before lower case, so "BTC" and "btc" are
  // different symbols.
  CHECK(order == (std::vector<std::string>{"", "BTC", "BTCUSD", "ETH", "btc"}));
  // Six events, but "BTC" came twice and has one state.
  CHECK_EQ(d.size(), 5u);
  const SymbolState& btc = state_of(d, "BTC");
  CHECK(liq_values(btc) == (std::vector<double>{3, 6}));
  CHECK_EQ(btc.window(), 5u);
  CHECK_EQ(btc.ts(), 6);
  d.clear();
  CHECK(d.empty());
}

// A run of events applied at once lands exactly like the same events one by
// one, for a new symbol and for a state that already holds values; with
// capacity sized up front, a window shorter than the run keeps its newest.
void test_ingest_all_matches_one_by_one() {
  using K = SignalKind;
  // The lookbacks of 3 and 2 share one window, 3 + 1 = 4.
  const std::vector<Signal> signals = {sig(K::OiDelta, {3, 1}), sig(K::LiqCluster, {2, 1})};
  // Five derivatives events overflow the window of 4, and the times 2 and 1 arrive late, so the
  // run exercises dropping, ordering and the running maximum at once.
  const std::vector<Event> run = {deriv(5, 10, 0.1, 1), liq(6, 2),  book(7, 3, 4),  deriv(2, 11, 0.2, 2),
                                  liq(8, 3),            deriv(9, 12, 0.3, 3), liq(1, 4), deriv(10, 13, 0.4, 4),
                                  deriv(11, 14, 0.5, 5)};
  for (bool existing : {false, true}) {
    Dataset at_once, one_by_one;
    if (existing) {
      at_once.ingest("X", deriv(1, 9, 0.0, 0.5), signals);
      one_by_one.ingest("X", deriv(1, 9, 0.0, 0.5), signals);
    }
    at_once.ingest_all("X", run, signals);
    for (const Event& e : run) one_by_one.ingest("X", e, signals);
    const SymbolState& a = state_of(at_once, "X");
    const SymbolState& b = state_of(one_by_one, "X");
    CHECK(oi_values(a) == oi_values(b));
    CHECK(liq_values(a) == liq_values(b));
    CHECK_EQ(a.ts(), b.ts());
    CHECK(a.book().has_value() && a.book()->bid_volume == 3 && a.book()->ask_volume == 4);
    CHECK_EQ(a.derivatives().size(), 4u);  // the window: 1 + 3
    // Sizing up front has to respect the window: reserving for all five derivatives events of the
    // run would exceed 4.
    CHECK(a.derivatives().capacity() <= 4u);
  }
  Dataset empty;
  // An empty run must not create the symbol, so a dataset holds no state without events.
  empty.ingest_all("Y", {}, signals);
  CHECK(empty.empty());
}

// A failed read hands back nothing: the out-parameters keep what they held.
void test_readers_leave_output_on_failure() {
  // The returned value belongs to `doc`, and the next call reads new text into the same document,
  // so each result must be used up before that.
  auto tree = [](json::Document& doc, std::string_view text) -> const json::Value& {
    json::SyntaxError err{};
    CHECK(doc.read(text, err));
    return doc.root();
  };
  json::Document doc;
  Event ev = liq(77, 1.5);
  // The first four fields are valid and only the last has the wrong type, so a reader that filled
  // `ev` field by field would already have replaced the time 77.
  CHECK(event_from_value(tree(doc, R"(["liquidation", 1, "buy", 2, "x"])"), ev));
  CHECK(std::get<Liquidation>(ev).ts == 77);

  std::vector<Event> list = {liq(1, 1)};
  // The returned optional holds the error, so a set value means failure. The first event is good
  // and the second too short: the good one must not reach `list`.
  auto e = events_from_value(tree(doc, R"([["derivatives", 1, 2, 3, 4], ["orderbook", 1]])"), list);
  CHECK(e && e->kind == ErrorKind::Parse);
  CHECK_EQ(list.size(), 1u);

  EventLists lists = {{"KEEP", {}}};
  // "A" reads well before "B" fails on an object where an event array belongs, yet the old entry
  // has to survive.
  CHECK(event_lists_from_value(tree(doc, R"({"A": [["derivatives", 1, 2, 3, 4]], "B": [{}]})"), lists));
  CHECK(lists.size() == 1 && lists[0].symbol == "KEEP");

  // and a good read replaces the whole output
  CHECK(!events_from_value(tree(doc, R"([["derivatives", 1, 2, 3, 4], ["liquidation", 2, "sell", 1, 1]])"), list));
  CHECK_EQ(list.size(), 2u);
  CHECK(!event_lists_from_value(tree(doc, R"({"B": [], "A": [["derivatives", 1, 2, 3, 4]]})"), lists));
  // The text names "B" first, but the lists come back in symbol order, and "B" stays although it
  // has no events.
  CHECK(lists.size() == 2 && lists[0].symbol == "A" && lists[0].events.size() == 1 && lists[1].symbol == "B");
}

// ------------------------------------------------------------- evaluation

void test_worked_example() {
  using K = SignalKind;
  const std::vector<Signal> signals = {sig(K::OiDelta, {1, 0.2}, 2), sig(K::FundingFlip, {0.001}),
                                       sig(K::BookImbalance, {0.5})};
  SymbolState s = state_with(signals, {deriv(1, 100, 0.0004, 50), deriv(2, 110, -0.0003, 50), book(3, 300, 100)});
  Evaluation ev = evaluate(s, signals);
  // oi_delta: a change of 10 on 100 is 0.1, over 0.2 gives 0.5. funding_flip: 0.0003 over 0.001 is
  // 0.3, doubled to 0.6 because the sign changed. book_imbalance: 200 of 400 is 0.5, over 0.5
  // gives 1. With weights 2, 1 and 1 the severity is (1.0 + 0.6 + 1.0) / 4 = 0.65.
  CHECK_BITS(ev.severity, 0.65);
  CHECK_EQ(ev.factors.size(), 4u);
  // The factors are sorted by key, not kept in the order of the signals. A key is built from the
  // kind and its parameters; the weight of 2 on oi_delta does not appear in it.
  CHECK_EQ(ev.factors[0].first, "book_imbalance(0.5)");
  CHECK_BITS(ev.factors[0].second, 1.0);
  CHECK_EQ(ev.factors[1].first, "funding_flip(0.001)");
  CHECK_BITS(ev.factors[1].second, 0.6);
  CHECK_EQ(ev.factors[2].first, "oi_delta(1,0.2)");
  CHECK_BITS(ev.factors[2].second, 0.5);
  CHECK_EQ(ev.factors[3].first, "severity");
  CHECK_BITS(ev.factors[3].second, 0.65);

  // the layout-based evaluation gives the same bits
  Evaluation again = evaluate(s, signals, FactorLayout::for_signals(signals));
  CHECK(again.factors == ev.factors);
  CHECK_BITS(again.severity, ev.severity);

  // Only the two newest quantities are summed although the window holds three: (7 + 9) / 20 = 0.8.
  CHECK_BITS(score_of(sig(K::LiqCluster, {2, 20}), {liq(1, 5), liq(2, 7), liq(3, 9)}), 0.8);
  const Signal divergence = sig(K::OiPriceDivergence, {1, 0.2});
  // Open interest falls by 0.1 while the price rises by 0.1; the product 0.01 over the squared
  // scale 0.04 gives 0.25.
  CHECK_BITS(score_of(divergence, {deriv(1, 100, 0, 50), deriv(2, 90, 0, 55)}), 0.25);
  // the scale is squared, so a negative scale acts like its magnitude
  CHECK_BITS(score_of(sig(K::OiPriceDivergence, {1, -0.2}), {deriv(1, 100, 0, 50), deriv(2, 90, 0, 55)}), 0.25);
}

void test_signal_edges() {
  using K = SignalKind;
  // oi_delta lookbacks
  const Signal oi3 = sig(K::OiDelta, {3, 1});
  // A lookback of 3 needs four entries. With three there is no base to compare with, so the score
  // is 0 despite the rise to 150.
  CHECK_BITS(score_of(oi3, {deriv(1, 100, 0, 1), deriv(2, 100, 0, 1), deriv(3, 150, 0, 1)}), 0.0);
  CHECK_BITS(score_of(oi3, {deriv(1, 100, 0, 1), deriv(2, 100, 0, 1), deriv(3, 100, 0, 1), deriv(4, 150, 0, 1)}), 0.5);
  CHECK_BITS(score_of(sig(K::OiDelta, {0, 1}), {deriv(1, 100, 0, 1), deriv(2, 150, 0, 1)}), 0.0);
  // 2.9 looks back two entries: 100 -> 125
  CHECK_BITS(score_of(sig(K::OiDelta, {2.9, 1}), {deriv(1, 100, 0, 1), deriv(2, 900, 0, 1), deriv(3, 125, 0, 1)}),
             0.25);
  // A negative lookback counts as 0 and scores like the lookback of 0 above.
  CHECK_BITS(score_of(sig(K::OiDelta, {-2, 1}), {deriv(1, 100, 0, 1), deriv(2, 150, 0, 1)}), 0.0);
  // a zero base is floored at 1e-12
  CHECK_BITS(score_of(sig(K::OiDelta, {1, 1}), {deriv(1, 0, 0, 1), deriv(2, 5, 0, 1)}), 1.0);

  // funding_flip
  const Signal flip = sig(K::FundingFlip, {0.001});
  // One entry has no predecessor, so the score is 0 even though the rate is half the scale.
  CHECK_BITS(score_of(flip, {deriv(1, 1, 0.0005, 1)}), 0.0);
  // The score uses the size of the latest rate, not the change: 0.0003 over 0.001. The next line
  // has the same latest rate, doubled because the sign changed.
  CHECK_BITS(score_of(flip, {deriv(1, 1, 0.0002, 1), deriv(2, 1, 0.0003, 1)}), 0.3);
  CHECK_BITS(score_of(flip, {deriv(1, 1, -0.0002, 1), deriv(2, 1, 0.0003, 1)}), 0.6);
  CHECK_BITS(score_of(flip, {deriv(1, 1, 0.0002, 1), deriv(2, 1, 0.0, 1)}), 0.0);
  CHECK_BITS(score_of(flip, {deriv(1, 1, 0.0, 1), deriv(2, 1, -0.0007, 1)}), 0.7);  // zero never flips

  // book_imbalance
  CHECK_BITS(score_of(sig(K::BookImbalance, {0.5}), {book(1, 0, 0)}), 0.0);
  // Events of another kind do not stand in for a book: without one the score is 0.
  CHECK_BITS(score_of(sig(K::BookImbalance, {0.5}), {deriv(1, 1, 1, 1)}), 0.0);
  // The side does not matter, only the size of the difference: 200 of 400.
  CHECK_BITS(score_of(sig(K::BookImbalance, {1}), {book(1, 100, 300)}), 0.5);

  // liq_cluster: the window of 100 sums all three; window 0 sums nothing
  CHECK_BITS(score_of(sig(K::LiqCluster, {100, 20}), {liq(1, 5), liq(2, 7), liq(3, 4)}), 0.8);
  // With an entry present but none summed the score is -0.0, whereas the next line, with no
  // liquidations at all, expects +0.0. Only a bitwise check tells the two apart.
  CHECK_BITS(score_of(sig(K::LiqCluster, {0, 20}), {liq(1, 5)}), -0.0);
  CHECK_BITS(score_of(sig(K::LiqCluster, {0, 20}), {}), 0.0);

  // oi_price_divergence: both rising scores 0
  CHECK_BITS(score_of(sig(K::OiPriceDivergence, {1, 0.2}), {deriv(1, 100, 0, 50), deriv(2, 110, 0, 55)}), 0.0);
}

void test_scales_and_negative_zero() {
  using K = SignalKind;
  // a scale of 0 scores 0 for every kind (inf or NaN before clamping)
  const std::initializer_list<Event> busy = {deriv(1, 100, -0.001, 50), deriv(2, 90, 0.002, 55), book(3, 300, 100),
                                             liq(4, 5)};
  // The relative change is 0.1, so dividing by 0 gives infinity. That has to become 0, not the
  // upper limit of 1 that a large finite ratio gets.
  CHECK_BITS(score_of(sig(K::OiDelta, {1, 0}), busy), 0.0);
  CHECK_BITS(score_of(sig(K::FundingFlip, {0}), busy), 0.0);
  CHECK_BITS(score_of(sig(K::BookImbalance, {0}), busy), 0.0);
  CHECK_BITS(score_of(sig(K::LiqCluster, {1, 0}), busy), 0.0);
  CHECK_BITS(score_of(sig(K::OiPriceDivergence, {1, 0}), busy), 0.0);
  CHECK_BITS(score_of(sig(K::BookImbalance, {0}), {book(1, 0, 0)}), 0.0);  // 0 / 0
  // a negative scale over a non-zero quantity scores 0
  CHECK_BITS(score_of(sig(K::OiDelta, {1, -1}), busy), 0.0);
  CHECK_BITS(score_of(sig(K::FundingFlip, {-0.001}), busy), 0.0);

  // a negative scale over a zero quantity gives -0.0, kept in the factors
  const std::vector<Signal> signals = {sig(K::OiDelta, {1, -1}), sig(K::LiqCluster, {0, 20}),
                                       sig(K::BookImbalance, {-2})};
  // Each quantity is exactly zero: unchanged open interest, equal volumes, and a liquidation
  // lookback of 0.
  SymbolState s = state_with(signals, {deriv(1, 100, 0, 1), deriv(2, 100, 0, 1), liq(3, 9), book(4, 5, 5)});
  Evaluation ev = evaluate(s, signals);
  CHECK_BITS(factor(ev, "oi_delta(1,-1)"), -0.0);
  CHECK_BITS(factor(ev, "liq_cluster(0,20)"), -0.0);
  CHECK_BITS(factor(ev, "book_imbalance(-2)"), -0.0);
  // The severity comes out as +0.0 even though every single score is -0.0.
  CHECK_BITS(ev.severity, 0.0);
  // -0.0 is not less than 0, so it passes through unchanged, while the tiny negative number on the
  // next line is replaced by +0.0.
  CHECK_BITS(clamp_score(-0.0), -0.0);
  CHECK_BITS(clamp_score(-1e-300), 0.0);
  CHECK_BITS(clamp_score(std::nan("")), 0.0);
  CHECK_BITS(clamp_score(-std::numeric_limits<double>::infinity()), 0.0);
  // The next double above 1, the smallest excess that has to be cut.
  CHECK_BITS(clamp_score(1.0000000000000002), 1.0);
}

void test_severity() {
  using K = SignalKind;
  // no data at all: every factor 0, severity 0
  const std::vector<Signal> all = {sig(K::OiDelta, {1, 0.2}), sig(K::FundingFlip, {0.001}),
                                   sig(K::BookImbalance, {0.5}), sig(K::LiqCluster, {2, 20}),
                                   sig(K::OiPriceDivergence, {1, 0.2})};
  Evaluation empty = evaluate(SymbolState::new_for_spec(all), all);
  // Five signals plus the entry for the severity itself.
  CHECK_EQ(empty.factors.size(), 6u);
  for (const auto& [key, value] : empty.factors) CHECK_BITS(value, 0.0);
  CHECK_EQ(empty.factors.back().first, "severity");
  CHECK_EQ(empty.factors.front().first, "book_imbalance(0.5)");

  // a score of exactly 0.7 is reported rounded
  const std::vector<Signal> seven = {sig(K::LiqCluster, {1, 10})};
  // 7 / 10 gives the double written 0.7, and rounding in evaluate() moves it by one bit. The
  // expected values below are therefore spelled out to the last digit.
  Evaluation ev7 = evaluate(state_with(seven, {liq(1, 7)}), seven);
  CHECK_BITS(ev7.factors[0].second, 0.7000000000000001);
  CHECK_BITS(ev7.severity, 0.7000000000000001);

  // weights 1 and 0 with scores 0.2 and 1
  const std::vector<Signal> weighted = {sig(K::LiqCluster, {1, 10}, 1), sig(K::BookImbalance, {1}, 0)};
  // An empty ask side makes the imbalance 1. With weight 0 it adds nothing: (1 * 0.2 + 0 * 1) / 1
  // = 0.2, though its factor is still listed.
  Evaluation ev2 = evaluate(state_with(weighted, {liq(1, 2), book(2, 10, 0)}), weighted);
  CHECK_BITS(ev2.severity, 0.2);
  CHECK_BITS(factor(ev2, "book_imbalance(1)"), 1.0);

  // all weights 0: severity 0, the scores are still listed
  const std::vector<Signal> zero = {sig(K::LiqCluster, {1, 10}, 0), sig(K::BookImbalance, {1}, 0)};
  // The total weight is 0, so dividing by it would give NaN; the severity is defined as 0 instead.
  Evaluation ev0 = evaluate(state_with(zero, {liq(1, 2), book(2, 10, 0)}), zero);
  CHECK_BITS(ev0.severity, 0.0);
  CHECK_BITS(factor(ev0, "liq_cluster(1,10)"), 0.2);
  CHECK_BITS(factor(ev0, "book_imbalance(1)"), 1.0);

  // weights whose total overflows: inf / inf is NaN
  const std::vector<Signal> huge = {sig(K::LiqCluster, {1, 10}, 1e308), sig(K::BookImbalance, {1}, 1e308)};
  // Both scores are 1, so the weighted sum overflows exactly as the total weight does.
  Evaluation evn = evaluate(state_with(huge, {liq(1, 10), book(2, 10, 0)}), huge);
  CHECK(std::isnan(evn.severity));
  CHECK(std::isnan(evn.factors.back().second));
}

// ------------------------------------------------------------------ scan

// One liq_cluster signal that scores qty / 10 from a single liquidation.
const std::vector<Signal> kTenths = {sig(SignalKind::LiqCluster, {1, 10})};

Dataset tenths(std::initializer_list<std::pair<const char*, double>> rows) {
  Dataset d;
  std::int64_t ts = 100;
  // Times count up from 100 by row, so an alert's ts shows which row it came from.
  for (const auto& [symbol, qty] : rows) d.ingest(symbol, liq(ts++, qty), kTenths);
  return d;
}

void test_ranking_and_cut() {
  // threshold 0.5, limit 2: ETH 0.7, BTC 0.7, SOL 0.5, XRP 0.3
  Dataset d = tenths({{"ETH", 7}, {"BTC", 7}, {"SOL", 5}, {"XRP", 3}});
  ScanResult r;
  // A scan returns an error or nothing, hence the `!` for success.
  CHECK(!scan_dataset(spec_of(kTenths, 0.5, 2), d, r));
  // BTC and ETH tie and are ordered by symbol; SOL passes the threshold but falls to the limit of
  // 2.
  CHECK(alert_symbols(r) == (std::vector<std::string>{"BTC", "ETH"}));
  // Every symbol looked at is counted, including those below the threshold or past the limit.
  CHECK_EQ(r.scanned, 4u);
  CHECK_BITS(r.alerts[0].severity, 0.7000000000000001);
  CHECK_EQ(r.alerts[0].ts, 101);
  CHECK_EQ(r.alerts[0].factors.size(), 2u);

  CHECK(!scan_dataset(spec_of(kTenths, 0.5), d, r));
  CHECK(alert_symbols(r) == (std::vector<std::string>{"BTC", "ETH", "SOL"}));
  // A limit above the number of matches just returns them all.
  CHECK(!scan_dataset(spec_of(kTenths, 0.0, 10), d, r));
  CHECK(alert_symbols(r) == (std::vector<std::string>{"BTC", "ETH", "SOL", "XRP"}));

  // equal severities by symbol bytes, a prefix first, after higher severities
  Dataset ties = tenths({{"ETH", 4}, {"BTCUSD", 4}, {"BTC", 4}, {"Z", 9}, {"btc", 4}, {"A", 1}});
  CHECK(!scan_dataset(spec_of(kTenths, 0.0, 5), ties, r));
  // Z leads with 0.9, the four symbols at 0.4 follow in byte order, and A with 0.1 is sixth and
  // cut by the limit.
  CHECK(alert_symbols(r) == (std::vector<std::string>{"Z", "BTC", "BTCUSD", "ETH", "btc"}));
  CHECK_EQ(r.scanned, 6u);

  // the threshold itself is selected, the next double up is not
  Dataset one = tenths({{"X", 3}});
  CHECK(!scan_dataset(spec_of(kTenths, 0.3), one, r));
  CHECK_EQ(r.alerts.size(), 1u);
  CHECK(!scan_dataset(spec_of(kTenths, std::nextafter(0.3, 1.0)), one, r));
  CHECK_EQ(r.alerts.size(), 0u);
  CHECK_EQ(r.scanned, 1u);

  // NaN severities are never selected, even under the lowest threshold
  const std::vector<Signal> huge = {sig(SignalKind::LiqCluster, {1, 10}, 1e308),
                                    sig(SignalKind::BookImbalance, {1}, 1e308)};
  Dataset nan_data;
  nan_data.ingest("N", liq(1, 10), huge);
  nan_data.ingest("N", book(2, 10, 0), huge);
  nan_data.ingest("Q", liq(1, 0), huge);
  // For "N" both scores are 1 and the severity is inf / inf, NaN. For "Q" both scores are 0, and 0
  // over the infinite total is 0, which passes the lowest finite threshold.
  CHECK(!scan_dataset(spec_of(huge, -std::numeric_limits<double>::max()), nan_data, r));
  CHECK(alert_symbols(r) == std::vector<std::string>{"Q"});
  CHECK_EQ(r.scanned, 2u);

  // the ranking order is the IEEE total order
  auto pick = [](const char* s, double v) { return Candidate{total_order_key(v), s, nullptr}; };
  const double inf = std::numeric_limits<double>::infinity();
  // Plain < treats the two zeros as equal and would let the symbol decide, putting A first. In the
  // total order +0.0 is above -0.0, so B leads.
  CHECK(candidate_before(pick("B", 0.0), pick("A", -0.0)));
  // A positive NaN ranks above infinity. Scans drop NaN before ranking, but the order itself still
  // has to place it for sorting to be well defined.
  CHECK(candidate_before(pick("B", std::nan("")), pick("A", inf)));
  CHECK(candidate_before(pick("A", inf), pick("A", 1e308)));
  CHECK(candidate_before(pick("A", -0.0), pick("A", -1e-300)));
  CHECK(candidate_before(pick("A", 0.5), pick("AB", 0.5)));
  CHECK(!candidate_before(pick("AB", 0.5), pick("A", 0.5)));
  // The order is strict: a candidate never comes before itself, as sorting algorithms require.
  CHECK(!candidate_before(pick("A", 0.5), pick("A", 0.5)));
}

void test_scan_inputs() {
  ScanResult r;
  // an empty dataset / batch
  CHECK(!scan_dataset(spec_of(kTenths), Dataset{}, r));
  CHECK(r.alerts.empty());
  CHECK_EQ(r.scanned, 0u);
  CHECK(!scan_events(spec_of(kTenths), EventLists{}, r));
  CHECK_EQ(r.scanned, 0u);

  // a symbol with no events: fresh state, severity 0, ts at its minimum
  EventLists batch = {{"", {}}, {"A", {liq(5, 2), liq(3, 4)}}};
  CHECK(!scan_events(spec_of(kTenths), batch, r));
  CHECK(alert_symbols(r) == (std::vector<std::string>{"A", ""}));
  CHECK_EQ(r.alerts[1].ts, kTsMin);
  CHECK_BITS(r.alerts[1].severity, 0.0);
  // ts is the largest time, 5, while the score comes from the last arrival: a lookback of 1 sums
  // only the quantity 4, giving 0.4.
  CHECK_EQ(r.alerts[0].ts, 5);
  CHECK_BITS(r.alerts[0].severity, 0.4);
  // Any positive threshold, however small, leaves out the symbol whose severity is 0, but it still
  // counts as scanned.
  CHECK(!scan_events(spec_of(kTenths, 1e-300), batch, r));
  CHECK(alert_symbols(r) == std::vector<std::string>{"A"});
  CHECK_EQ(r.scanned, 2u);

  // the spec is validated first; the result is left as it was
  const ScanResult before = r;
  auto e = scan_events(RadarSpec{}, batch, r);
  CHECK(e && e->kind == ErrorKind::BadSpec && e->message == "at least one signal is required");
  // Nothing would be scanned here, yet a limit of 0 is still refused, so validation does not
  // depend on the data.
  auto e2 = scan_dataset(spec_of(kTenths, 0.0, 0), Dataset{}, r);
  CHECK(e2 && e2->message == "limit must be greater than zero");
  CHECK(same_result(r, before));
}

// ---------------------------------------------------------- pool, scale-out

struct RandomBatch {
  RadarSpec spec;
  EventLists batch;
};

// The same seed gives the same batch within one build. The distribution's algorithm is left to the
// standard library, so values may differ between platforms; tests should compare results of one
// run with each other, not with stored numbers.
RandomBatch random_batch(std::uint64_t seed, std::size_t symbols, std::size_t max_events) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // `n` must not be 0, since it is the divisor.
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  RandomBatch out;
  out.spec = spec_of({sig(SignalKind::OiDelta, {3, 0.05}, 2), sig(SignalKind::FundingFlip, {0.0005}),
                      sig(SignalKind::BookImbalance, {0.6}, 0.5), sig(SignalKind::LiqCluster, {5, 40}),
                      sig(SignalKind::OiPriceDivergence, {2, 0.03}, 1.5)},
                     0.0);
  std::set<std::string> names;
  const char letters[] = "ABCEHSTUX";
  // The set drops repeated names, so the loop goes on until enough distinct ones exist; `symbols`
  // must stay below the number of names that nine letters in one to six places can form. The set
  // also puts the batch in symbol order.
  while (names.size() < symbols) {
    std::string name;
    // The subtracted 1 leaves out the terminating null of the array.
    for (std::size_t k = 0, len = 1 + below(6); k < len; ++k) name += letters[below(sizeof letters - 1)];
    names.insert(name);
  }
  for (const std::string& name : names) {
    SymbolEvents entry{name, {}};
    // The count may be 0, so some symbols have no events at all.
    for (std::size_t k = 0, n = below(max_events + 1); k < n; ++k) {
      // Times run from -1000 to 998,999 in no order, so negative and late events both occur.
      const auto ts = static_cast<std::int64_t>(below(1000000)) - 1000;
      switch (below(3)) {
        case 0: entry.events.push_back(deriv(ts, uniform(0, 2000), uniform(-0.001, 0.001), uniform(90, 110))); break;
        case 1: entry.events.push_back(book(ts, uniform(0, 500), uniform(0, 500))); break;
        default: entry.events.push_back(liq(ts, uniform(0, 20))); break;
      }
    }
    out.batch.push_back(std::move(entry));
  }
  return out;
}

void test_for_each_run() {
  WorkerPool pool(4);
  // The count includes the calling thread, so this pool starts three threads of its own; pools of
  // 1 and 0 start none.
  CHECK_EQ(pool.workers(), 4u);
  CHECK_EQ(WorkerPool(1).workers(), 1u);
  CHECK_EQ(WorkerPool(0).workers(), 1u);
  // The pairs cover no items, a single item, a grain of 0 (treated as 1), exact and uneven
  // divisions, and grains larger than the work.
  for (std::size_t n : {0u, 1u, 7u, 100u, 1001u}) {
    for (std::size_t grain : {0u, 1u, 3u, 64u, 5000u}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<bool> short_run{false};
      pool.for_each_run(n, grain, [&](std::size_t b, std::size_t e) {
        // Only the run that ends at n may be shorter than the grain: 100 items by 64 give [0, 64)
        // and [64, 100).
        if (e - b < grain && e != n) short_run = true;
        for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      });
      bool once = true;
      for (auto& h : hits) once = once && h.load() == 1;
      CHECK(once);
      CHECK(!short_run.load());
    }
  }
  // runs go to more than one thread; a nested call works inline
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> nested{0};
  pool.for_each_run(64, 1, [&](std::size_t, std::size_t) {
    // The pause keeps the caller from taking all 64 runs before another thread has woken, which
    // the check on the number of threads relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pool.for_each_run(10, 1, [&](std::size_t b, std::size_t e) { nested += static_cast<int>(e - b); });
    // Runs execute at the same time, and a set, unlike the atomic counter above, needs a lock for
    // inserting.
    std::lock_guard<std::mutex> lk(m);
    threads.insert(std::this_thread::get_id());
  });
  CHECK(threads.size() > 1);
  // 64 outer runs, each covering 10 items in its nested call.
  CHECK_EQ(nested.load(), 640);
  // many short rounds back to back: each covers its items exactly once, and
  // a worker that wakes late never runs into the next round's items
  bool exact = true;
  for (int round = 0; round < 3000; ++round) {
    std::atomic<std::size_t> sum{0};
    // Sizes cycle from 1 to 13, so consecutive rounds differ in length and an item taken from the
    // wrong round would show up.
    const std::size_t n = 1 + static_cast<std::size_t>(round % 13);
    pool.for_each_run(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) sum += i + 1;
    });
    // The items add 1 + 2 + ... + n, for example 10 for n = 4; a single item lost or done twice
    // changes the sum.
    exact = exact && sum.load() == n * (n + 1) / 2;
  }
  CHECK(exact);
  // small work stays on the calling thread
  std::thread::id where;
  // Five items with a grain of 5 make a single run, called directly, so `where` is written without
  // a lock.
  pool.for_each_run(5, 5, [&](std::size_t, std::size_t) { where = std::this_thread::get_id(); });
  CHECK(where == std::this_thread::get_id());
}

void test_determinism() {
  RandomBatch rb = random_batch(7, 3000, 12);
  WorkerPool one(1);
  WorkerPool four(4);
  ScanResult r1, r4, rshared, rdata;
  CHECK(!scan_events(rb.spec, rb.batch, r1, &one));
  CHECK(!scan_events(rb.spec, rb.batch, r4, &four));
  CHECK(!scan_events(rb.spec, rb.batch, rshared));
  CHECK_EQ(r1.scanned, 3000u);
  CHECK_EQ(r1.alerts.size(), 3000u);  // threshold 0 selects every symbol
  CHECK(same_result(r1, r4));
  CHECK(same_result(r1, rshared));
  // the same events fed into a dataset scan alike (a dataset holds no
  // symbol without events)
  EventLists fed;
  for (const SymbolEvents& entry : rb.batch) {
    if (!entry.events.empty()) fed.push_back(entry);
  }
  ScanResult rfed;
  CHECK(!scan_events(rb.spec, fed, rfed));
  Dataset d;
  for (const SymbolEvents& entry : fed) {
    for (const Event& ev : entry.events) d.ingest(entry.symbol, ev, rb.spec.signals);
  }
  CHECK(!scan_dataset(rb.spec, d, rdata));
  CHECK(same_result(rfed, rdata));
  // ranked, and cut the same way under a limit and threshold
  auto ranked = [](const Alert& a) { return Candidate{total_order_key(a.severity), a.symbol, nullptr}; };
  for (std::size_t i = 1; i < r1.alerts.size(); ++i) CHECK(candidate_before(ranked(r1.alerts[i - 1]), ranked(r1.alerts[i])));
  rb.spec.limit = 25;
  rb.spec.threshold = 0.05;
  ScanResult c1, c4;
  CHECK(!scan_events(rb.spec, rb.batch, c1, &one));
  CHECK(!scan_events(rb.spec, rb.batch, c4, &four));
  CHECK(same_result(c1, c4));
  CHECK_EQ(c1.alerts.size(), 25u);
  bool prefix = true;
  for (std::size_t i = 0; i < 25; ++i) prefix = prefix && c1.alerts[i].symbol == r1.alerts[i].symbol;
  CHECK(prefix);
}

#ifndef _WIN32
// Runs rounds on POOL until each of its threads has taken part in one, so
// none is still starting up. Some sanitizer runtimes' allocators are not
// fork-safe: a thread that is still setting itself up (allocating) when
// fork() is called leaves the allocator's lock taken in the child, which
// then hangs in its first allocation. (The C library's allocator has no such
// problem; the wait only keeps the test about the pool.)
void wait_until_every_thread_ran(WorkerPool& pool) {
  std::mutex m;
  std::set<std::thread::id> seen;
  const auto take_part = [&](std::size_t, std::size_t) {
    { const std::lock_guard<std::mutex> lk(m); seen.insert(std::this_thread::get_id()); }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int round = 0; round < 10000; ++round) {
    { const std::lock_guard<std::mutex> lk(m); if (seen.size() >= pool.workers()) return; }
    pool.for_each_run(2 * pool.workers(), 1, take_part);
  }
}

// Scans on the shared pool, forks, and scans again in the child: the child
// must finish (it has none of its parent's threads) with the same result.
void test_fork() {
  RandomBatch rb = random_batch(11, 2000, 10);
  ScanResult parent;
  CHECK(!scan_events(rb.spec, rb.batch, parent));
  WorkerPool inherited(3);
  inherited.for_each_run(100, 1, [](std::size_t, std::size_t) {});
  wait_until_every_thread_ran(WorkerPool::shared());
  wait_until_every_thread_ran(inherited);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ScanResult child;
    int code = scan_events(rb.spec, rb.batch, child) ? 2 : same_result(child, parent) ? 0 : 3;
    std::atomic<std::size_t> covered{0};
    inherited.for_each_run(100, 1, [&](std::size_t b, std::size_t e) { covered += e - b; });
    if (covered.load() != 100) code = 4;
    ::_exit(code);
  }
  CHECK(pid > 0);
  if (pid <= 0) return;
  int status = 0;
  pid_t done = 0;
  for (int waited_ms = 0; waited_ms < 30000 && done == 0; waited_ms += 10) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    check::fail(__FILE__, __LINE__, "child scan did not finish after fork");
    return;
  }
  CHECK(WIFEXITED(status));
  CHECK_EQ(WEXITSTATUS(status), 0);
}
#endif  // fork() is POSIX only

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the first RUN: it stores the selection that each RUN consults to decide
  // whether to list, skip or run its case.
  check::select(argc, argv);
  RUN(test_as_count);
  RUN(test_window_rule);
  RUN(test_rings_keep_the_window);
  RUN(test_ring_reserve);
  RUN(test_ring_grows_geometrically);
  RUN(test_apply);
  RUN(test_dataset);
  RUN(test_ingest_all_matches_one_by_one);
  RUN(test_readers_leave_output_on_failure);
  RUN(test_worked_example);
  RUN(test_signal_edges);
  RUN(test_scales_and_negative_zero);
  RUN(test_severity);
  RUN(test_ranking_and_cut);
  RUN(test_scan_inputs);
  RUN(test_for_each_run);
  RUN(test_determinism);
#ifndef _WIN32
  RUN(test_fork);
#endif
  // Turns the recorded failures, or a case name that matched nothing, into the exit status, so it
  // must come after the last RUN.
  return CHECK_MAIN_RETURN();
}
