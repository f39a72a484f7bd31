#include "quelta_json/reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "quelta_json/cursor.h"

namespace quelta::json {
namespace {

constexpr std::size_t kFirstBlock = 4096;
// clear() gives back a block larger than this, so one huge command does not
// pin its memory.
constexpr std::size_t kLargestKeptBlock = std::size_t{1} << 20;
constexpr int kDepthLimit = 128;  // the 128th nested level is refused

// Key order: byte by byte, a prefix first.
inline bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// A stable sort by key. Objects in commands are small and often already in
// order, so an insertion sort does the common case without allocating; large
// objects take the library's merge sort.
template <class It>
void sort_members(It first, It last) {
  if (last - first > 32) {
    std::stable_sort(first, last, [](const Member& a, const Member& b) { return key_less(a.key, b.key); });
    return;
  }
  for (It i = first + 1; i < last; ++i) {
    if (!key_less(i->key, (i - 1)->key)) continue;
    Member moving = *i;
    It j = i;
    do {
      *j = *(j - 1);
      --j;
    } while (j != first && key_less(moving.key, (j - 1)->key));
    *j = moving;
  }
}

}  // namespace

Document::Document() = default;
Document::~Document() = default;

void* Document::allocate(std::size_t bytes, std::size_t align) {
  std::size_t pad = (align - (reinterpret_cast<std::uintptr_t>(cur_) & (align - 1))) & (align - 1);
  if (cur_ == nullptr || pad + bytes > left_) {
    // Blocks double with the document, so a large text needs few of them.
    std::size_t size = std::max<std::size_t>({kFirstBlock, total_, bytes + align});
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    try {
      sizes_.resize(blocks_.size());
    } catch (...) {
      blocks_.pop_back();
      throw;
    }
    sizes_.back() = size;
    total_ += size;
    cur_ = blocks_.back().get();
    left_ = size;
    pad = (align - (reinterpret_cast<std::uintptr_t>(cur_) & (align - 1))) & (align - 1);
  }
  void* out = cur_ + pad;
  cur_ += pad + bytes;
  left_ -= pad + bytes;
  return out;
}

void Document::clear() noexcept {
  root_ = Value();
  // Keep the largest block for the next text (it becomes the first) and
  // give the others back; a block above 1 MiB is given back too, so one huge
  // command does not pin its memory. Nothing here allocates.
  if (!blocks_.empty()) {
    std::size_t largest = 0;
    for (std::size_t k = 1; k < blocks_.size(); ++k) {
      if (sizes_[k] > sizes_[largest]) largest = k;
    }
    std::size_t size = sizes_[largest];
    if (size > kLargestKeptBlock) {
      blocks_.clear();
      sizes_.clear();
      size = 0;
    } else {
      if (largest != 0) std::swap(blocks_[0], blocks_[largest]);
      blocks_.resize(1);
      sizes_.assign(1, size);  // no allocation: the vector keeps its capacity
    }
    total_ = size;
  }
  cur_ = blocks_.empty() ? nullptr : blocks_.front().get();
  left_ = total_;
}

bool Document::read(std::string_view text, SyntaxError& err) {
  clear();
  value_stack_.clear();
  member_stack_.clear();
  frames_.clear();
  auto& frames = frames_;
  Cursor cur(text);
  int depth_left = kDepthLimit;

  auto copy_string = [this](std::string_view s) -> std::string_view {
    char* mem = static_cast<char*>(allocate(s.size(), 1));
    if (!s.empty()) std::memcpy(mem, s.data(), s.size());
    return {mem, s.size()};
  };
  // Decoded strings that live in the scratch buffer are copied into the
  // arena; the others stay views into the text.
  auto keep = [&](std::string_view s) -> std::string_view {
    if (!scratch_.empty() && s.data() == scratch_.data()) return copy_string(s);
    return s;
  };

  Value done;  // the value just completed
  for (;;) {
    // 1. Read one value, or open a container.
    int c = cur.skip_whitespace();
    bool have_value = true;
    switch (c) {
      case -1:
        err = cur.peek_error(SyntaxCode::EofWhileParsingValue);
        clear();
        return false;
      case 'n':
        cur.eat();
        if (!cur.parse_ident("ull", err)) { clear(); return false; }
        done = Value::null();
        break;
      case 't':
        cur.eat();
        if (!cur.parse_ident("rue", err)) { clear(); return false; }
        done = Value::boolean(true);
        break;
      case 'f':
        cur.eat();
        if (!cur.parse_ident("alse", err)) { clear(); return false; }
        done = Value::boolean(false);
        break;
      case '"': {
        cur.eat();
        std::string_view s;
        if (!cur.parse_string(scratch_, s, err)) { clear(); return false; }
        s = keep(s);
        done = Value::string(s.data(), s.size());
        break;
      }
      case '[':
      case '{': {
        if (--depth_left == 0) {
          err = cur.peek_error(SyntaxCode::RecursionLimitExceeded);
          clear();
          return false;
        }
        cur.eat();
        bool object = c == '{';
        frames.push_back({object, true, object ? member_stack_.size() : value_stack_.size()});
        have_value = false;
        break;
      }
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number num;
          if (!cur.parse_number(num, err)) { clear(); return false; }
          done = num.type == Type::U64 ? Value::u64(num.u) : num.type == Type::I64 ? Value::i64(num.i) : Value::f64(num.f);
          break;
        }
        err = cur.peek_error(SyntaxCode::ExpectedSomeValue);
        clear();
        return false;
      }
    }

    // 2. Hand the value to its container, close containers that end, and
    //    position the cursor at the next value to read.
    for (;;) {
      if (have_value) {
        if (frames.empty()) {
          if (cur.skip_whitespace() >= 0) {
            err = cur.peek_error(SyntaxCode::TrailingCharacters);
            clear();
            return false;
          }
          root_ = done;
          return true;
        }
        if (frames.back().object) member_stack_.back().value = done;
        else value_stack_.push_back(done);
      }
      Frame& f = frames.back();
      std::string_view key;
      const Cursor::Step step = f.object ? cur.next_key(f.first, scratch_, key, err) : cur.next_element(f.first, err);
      if (step == Cursor::Step::Failed) {
        clear();
        return false;
      }
      if (step == Cursor::Step::End) {
        cur.eat();
        ++depth_left;
        if (f.object) {
          // Sort by key bytes; of equal keys the last one in the text wins.
          auto first = member_stack_.begin() + static_cast<std::ptrdiff_t>(f.start);
          sort_members(first, member_stack_.end());
          std::size_t n = 0;
          for (auto it = first; it != member_stack_.end(); ++it) {
            if (it + 1 != member_stack_.end() && (it + 1)->key == it->key) continue;
            *(first + static_cast<std::ptrdiff_t>(n++)) = *it;
          }
          auto* mem = static_cast<Member*>(allocate(n * sizeof(Member), alignof(Member)));
          std::uninitialized_copy_n(first, n, mem);
          member_stack_.resize(f.start);
          done = Value::object(mem, n);
        } else {
          std::size_t n = value_stack_.size() - f.start;
          auto* mem = static_cast<Value*>(allocate(n * sizeof(Value), alignof(Value)));
          std::uninitialized_copy_n(value_stack_.begin() + static_cast<std::ptrdiff_t>(f.start), n, mem);
          value_stack_.resize(f.start);
          done = Value::array(mem, n);
        }
        frames.pop_back();
        have_value = true;
        continue;
      }
      if (f.object) {
        key = keep(key);
        if (!cur.colon(err)) {
          clear();
          return false;
        }
        member_stack_.push_back(Member{key, Value()});
      }
      break;  // read the next value
    }
  }
}

}  // namespace quelta::json
