// The JSON value tree: what the command reader builds from one text.
//
// Contract:
//  * A Value is a small tagged node. Strings and child nodes live in the
//    Document's arena, or point straight into the source text when a string
//    holds no escape; a tree is therefore valid only while its Document is
//    alive and the source text it was read from is unchanged.
//  * Numbers keep the reader's class: U64 (non-negative integer literal that
//    fits), I64 (negative integer literal that fits), F64 (everything else,
//    "-0" included).
//  * An object's members are sorted by key bytes (a prefix sorts first), one
//    member per key; when the text repeats a key, the last occurrence won.
//  * Nodes are read-only once the reader returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelta::json {

enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// A number of class `type` (U64, I64 or F64, the member of that class
// holding it) as the nearest double: the one conversion every reader uses.
constexpr double number_as_double(Type type, std::uint64_t u, std::int64_t i, double f) {
  return type == Type::U64 ? static_cast<double>(u) : type == Type::I64 ? static_cast<double>(i) : f;
}

struct Member;

class Value {
 public:
  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::U64 || type_ == Type::I64 || type_ == Type::F64; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }
  std::int64_t as_i64() const { return i_; }
  double as_f64() const { return f_; }
  // Any number as the nearest double (integers converted).
  double number_as_double() const { return json::number_as_double(type_, u_, i_, f_); }
  std::string_view as_string() const { return {s_, len_}; }

  // Arrays: element count and elements in text order.
  std::size_t size() const { return len_; }
  const Value& operator[](std::size_t i) const { return items_[i]; }
  const Value* begin_items() const { return items_; }
  const Value* end_items() const { return items_ + len_; }

  // Objects: members in ascending key order.
  std::size_t member_count() const { return len_; }
  const Member* begin_members() const { return members_; }
  const Member* end_members() const;
  const Member& member(std::size_t i) const;
  // The member with exactly this key, or nullptr (binary search).
  const Value* find(std::string_view key) const;

  // Builders used by the reader (and by tests that assemble trees by hand).
  static Value null() { return Value(Type::Null); }
  static Value boolean(bool b) { Value v(Type::Bool); v.b_ = b; return v; }
  static Value u64(std::uint64_t u) { Value v(Type::U64); v.u_ = u; return v; }
  static Value i64(std::int64_t i) { Value v(Type::I64); v.i_ = i; return v; }
  static Value f64(double f) { Value v(Type::F64); v.f_ = f; return v; }
  static Value string(const char* s, std::size_t n) { Value v(Type::String); v.s_ = s; v.len_ = n; return v; }
  static Value array(const Value* items, std::size_t n) { Value v(Type::Array); v.items_ = items; v.len_ = n; return v; }
  static Value object(const Member* m, std::size_t n) { Value v(Type::Object); v.members_ = m; v.len_ = n; return v; }

  Value() = default;

 private:
  explicit Value(Type t) : type_(t) {}
  Type type_ = Type::Null;
  std::size_t len_ = 0;
  union {
    bool b_;
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
    const char* s_;
    const Value* items_;
    const Member* members_;
  };
};

struct Member {
  std::string_view key;
  Value value;
};

inline const Member* Value::end_members() const { return members_ + len_; }
inline const Member& Value::member(std::size_t i) const { return members_[i]; }

inline const Value* Value::find(std::string_view key) const {
  std::size_t lo = 0, hi = len_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = members_[mid].key.compare(key);
    if (c == 0) return &members_[mid].value;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

}  // namespace quelta::json
