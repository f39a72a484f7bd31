// The batch scanner (quelta_batch_scan/flat_batch.h): what a read batch
// holds (counts, newest ts and its kind, rings that wrap, the last book,
// spans), what it refuses, the ts range, every cut of a batch read from a
// buffer of exactly that size (so the sanitizers and memcheck see any read
// past it), long events with their members at every offset, and code points
// to byte offsets.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "quelta_batch_scan/flat_batch.h"

using namespace quelta::batch_scan;

namespace {

std::string der(const std::string& ts) {
  return R"({"kind":"derivatives","ts":)" + ts + R"(,"open_interest":1,"funding_rate":0,"mark_price":2})";
}
std::string book(const std::string& ts) {
  return R"({"kind":"orderbook","ts":)" + ts + R"(,"bid_volume":1,"ask_volume":2,"best_bid":3,"best_ask":4})";
}
std::string liq(const std::string& ts) {
  return R"({ "ts" : )" + ts + R"( , "kind" : "liquidation", "side": "sell", "qty": 1, "price": 2 })";
}

// A copy of the text in a heap block of exactly its size.
struct Exact {
  std::unique_ptr<char[]> bytes;
  std::size_t size;
  explicit Exact(std::string_view text) : bytes(new char[text.empty() ? 1 : text.size()]), size(text.size()) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = text[i];
  }
  std::string_view view() const { return {bytes.get(), size}; }
};

Outcome scan_exact(std::string_view text, std::size_t capacity, FlatBatch& out) {
  const Exact copy(text);
  return scan_flat_batch(copy.view(), capacity, out);
}

std::string held_text(std::string_view text, const HeldEvent& event) {
  return std::string(text.substr(event.begin, event.end - event.begin));
}

// Ten derivatives through a ring of three (it wraps three times), liquidations
// between them, the newest ts carried first by a liquidation, two books.
void a_mixed_batch_keeps_its_newest_events() {
  std::string text = " ";
  std::vector<std::string> derivatives;
  for (int i = 0; i < 10; ++i) {
    derivatives.push_back(der(std::to_string(100 + i)));
    text += derivatives.back() + ",\n";
    if (i == 4) text += liq("900") + "," + book("5") + ",";
    if (i == 6) text += book("6") + "," + liq("7") + ",";
  }
  text += der("900") + " ";
  FlatBatch batch;
  CHECK(scan_exact(text, 3, batch) == Outcome::read);
  CHECK_EQ(batch.counts[0], 11u);
  CHECK_EQ(batch.counts[1], 2u);
  CHECK_EQ(batch.counts[2], 2u);
  CHECK_EQ(batch.newest, 900);
  CHECK(batch.newest_kind == Kind::liquidation);
  CHECK_EQ(batch.derivatives.size(), 3u);
  if (batch.derivatives.size() == 3) {
    CHECK_EQ(held_text(text, batch.derivatives[0]), derivatives[8]);
    CHECK_EQ(held_text(text, batch.derivatives[1]), derivatives[9]);
    CHECK_EQ(held_text(text, batch.derivatives[2]), der("900"));
    CHECK_EQ(batch.derivatives[0].ts, 108);
  }
  CHECK_EQ(batch.liquidations.size(), 2u);
  if (batch.liquidations.size() == 2) {
    CHECK_EQ(held_text(text, batch.liquidations[0]), liq("900"));
    CHECK_EQ(batch.liquidations[1].ts, 7);
  }
  CHECK(batch.has_book);
  CHECK_EQ(held_text(text, batch.book), book("6"));
  CHECK_EQ(batch.book.ts, 6);
  CHECK(scan_exact(text, 0, batch) == Outcome::read);
  CHECK(batch.derivatives.empty() && batch.liquidations.empty() && batch.has_book);
}

void other_lists_are_refused() {
  const std::string good = book("1");
  const std::string refused[] = {
      "{}",
      good + ",",
      "," + good,
      good + good,
      good + ",," + good,
      R"({"kind":"orderbook","kind":"orderbook","ts":1})",
      R"({"kind":"orderbook","ts":1,"ts":2})",
      R"({"kind":"orderbook"})",
      R"({"ts":1})",
      R"({"kind":"Orderbook","ts":1})",
      R"({"kind":orderbook,"ts":1})",
      R"({"kind":"orderbook","ts":"1"})",
      R"({"kind":"orderbook","ts":1,"a":"}"})",
      R"({"kind":"orderbook","ts":1,"a":"{"})",
      R"({"kind":"orderbook","ts":1,"a":"[]"})",
      R"({"kind":"orderbook","ts":1,"a":"\""})",
      R"({"kind":"orderbook","ts":1,"a":{}})",
      R"({"kind":"orderbook","ts":1,"a":[1]})",
      R"(["orderbook",1,1,2,3,4])",
      R"({"kind":"orderbook","ts":1,"a":})",
      R"({"kind":"orderbook","ts":1 "a":2})",
      R"({"kind":"orderbook","ts":1,"a"})",
      R"({"kind":"orderbook","ts":1,})",
      R"({"kind":"orderbook","ts":1,"a":"unterminated)",
      R"({"kind":"orderbook","ts":1}})",
      "1",
      R"("x")",
      R"({"kind":"orderbook","ts":1,"a":"x"},{"kind":"orderbook","ts":2,"a":"}"})",
  };
  FlatBatch batch;
  for (const std::string& text : refused) {
    const bool is_refused = scan_exact(text, 2, batch) == Outcome::not_flat;
    if (!is_refused) check::fail(__FILE__, __LINE__, "read: " + text);
  }
  CHECK(scan_exact("", 2, batch) == Outcome::empty);
  CHECK(scan_exact(" \t\r\n", 2, batch) == Outcome::empty);
  CHECK(scan_exact(good + " , " + good, 2, batch) == Outcome::read);
}

void ts_reads_every_int64_and_nothing_else() {
  const struct {
    const char* ts;
    bool read;
    std::int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"-0", false, 0},
      {"01", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"+1", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    FlatBatch batch;
    const bool read = scan_exact(book(c.ts), 1, batch) == Outcome::read;
    if (read != c.read || (read && batch.newest != c.value)) {
      check::fail(__FILE__, __LINE__, std::string("ts ") + c.ts);
    }
  }
}

// Every cut of a batch, each in its own exact buffer: read only where the
// cut falls after an event's "}" (or in the whitespace after it).
void every_cut_is_read_safely() {
  const std::string text = der("1") + " , " + liq("2") + ",\n" + book("3") + " ";
  const std::size_t ends[] = {der("1").size(), der("1").size() + 3 + liq("2").size(), text.size() - 1};
  for (std::size_t n = 0; n <= text.size(); ++n) {
    FlatBatch batch;
    const Outcome outcome = scan_exact(std::string_view(text).substr(0, n), 2, batch);
    bool expected_read = false;
    for (std::size_t end : ends) expected_read = expected_read || n == end || (end == ends[0] && n == end + 1);
    expected_read = expected_read || n == text.size();
    const bool ok = n == 0 ? outcome == Outcome::empty : (outcome == Outcome::read) == expected_read;
    if (!ok) check::fail(__FILE__, __LINE__, "cut at " + std::to_string(n));
  }
}

// One event, moved by 0 to 31 spaces and with a string of 0 to 40 bytes
// before its "ts", so its members start at every offset of a word: read
// with "ts" and "kind" also as values, refused with a special byte anywhere
// in the string or with a member held twice behind it.
void long_events_at_every_offset() {
  bool all_right = true;
  for (std::size_t pad = 0; pad < 32; ++pad) {
    for (std::size_t length = 0; length <= 40; ++length) {
      const std::string note(length, 'x');
      const std::string head = std::string(pad, ' ') + R"({"kind":"liquidation","note":")";
      const std::string tail = R"(","ts":-7,"v":"ts","w":"kind","side":"buy","qty":1,"price":2})";
      FlatBatch batch;
      const std::string text = head + note + tail + "," + head + note + tail;
      all_right = all_right && scan_exact(text, 4, batch) == Outcome::read && batch.counts[2] == 2 &&
                  batch.newest == -7 && batch.liquidations.size() == 2 &&
                  held_text(text, batch.liquidations[1]) == text.substr(text.size() - tail.size() - length - head.size() + pad);
      for (const char special : {'}', '{', '[', ']', '\\'}) {
        for (std::size_t at = 0; at <= length; at += 7) {
          std::string odd = note;
          odd.insert(at, 1, special);
          all_right = all_right && scan_exact(head + odd + tail, 4, batch) == Outcome::not_flat;
        }
      }
      all_right = all_right && scan_exact(head + note + R"(","ts":1,"a":")" + note + tail, 4, batch) == Outcome::not_flat;
      all_right = all_right &&
                  scan_exact(head + note + R"(","kind":"orderbook","a":")" + note + tail, 4, batch) == Outcome::not_flat;
    }
  }
  CHECK(all_right);
}

void code_points_map_to_byte_offsets() {
  const std::string_view text = "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80z";  // a é ✓ 😀 z
  const std::size_t starts[] = {0, 1, 3, 6, 10, 11};
  for (std::size_t i = 0; i < 6; ++i) CHECK_EQ(advance_code_points(text, 0, i), starts[i]);
  CHECK_EQ(advance_code_points(text, 0, 7), text.size());
  CHECK_EQ(advance_code_points(text, 3, 2), 10u);
  CHECK_EQ(advance_code_points(text, 99, 0), text.size());
  CHECK_EQ(advance_code_points("abc", 1, 1), 2u);
}

}  // namespace

int main(int argc, char** argv) {
  check::select(argc, argv);
  RUN(a_mixed_batch_keeps_its_newest_events);
  RUN(other_lists_are_refused);
  RUN(ts_reads_every_int64_and_nothing_else);
  RUN(every_cut_is_read_safely);
  RUN(long_events_at_every_offset);
  RUN(code_points_map_to_byte_offsets);
  return CHECK_MAIN_RETURN();
}
