// The command reader: one JSON text in, one value tree out.
//
// Contract:
//  * The whole text must be one JSON value with only whitespace (space, tab,
//    line feed, carriage return) around it; anything else after it is
//    TrailingCharacters at that byte.
//  * Arrays and objects nest at most 127 levels; the 128th opening bracket is
//    RecursionLimitExceeded at that bracket. The reader keeps its own stack:
//    no input can exhaust the machine stack.
//  * Objects come out sorted by key bytes with the last duplicate winning.
//  * On failure the Document is left empty and `err` holds the first error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelta_json/syntax_error.h"
#include "quelta_json/value.h"

namespace quelta::json {

// Owns the nodes and decoded strings of one tree. Reusable: read() releases
// the previous tree but keeps the arena's first block for the next text.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Reads `text`. The tree may point into `text`, which must outlive it.
  bool read(std::string_view text, SyntaxError& err);

  const Value& root() const { return root_; }

  // Arena allocation (also for tests that build trees by hand).
  void* allocate(std::size_t bytes, std::size_t align);
  // Releases the tree. Never allocates and never throws.
  void clear() noexcept;

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::size_t> sizes_;  // size of each block
  std::size_t total_ = 0;        // bytes of all blocks
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  Value root_;
  // An open array or object while reading.
  struct Frame {
    bool object;
    bool first;         // no element or member read yet
    std::size_t start;  // where its children start on their stack
  };
  // Working storage kept across reads.
  std::vector<Frame> frames_;
  std::vector<Value> value_stack_;
  std::vector<Member> member_stack_;
  std::string scratch_;
};

}  // namespace quelta::json
