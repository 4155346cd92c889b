// The search entries of names that the base search index does not hold: names first
// seen since the last full build (a name of the base keeps its entry there, whatever
// happens to its first symbol). Kept in the base's order and layout, so the same
// matching serves both; small until the next full build, so an update rebuilds it whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/gram_index.h"
#include "core/page_buffer.h"
#include "core/types.h"

namespace qel {

class SearchDelta {
 public:
  struct Added {
    std::string lower_name;
    StringId name_id = 0;
    uint32_t first_symbol = 0;
  };

  SearchDelta() = default;
  // Copies point their entries into their own text.
  SearchDelta(const SearchDelta& other) { *this = other; }
  SearchDelta& operator=(const SearchDelta& other);
  SearchDelta(SearchDelta&&) noexcept = default;
  SearchDelta& operator=(SearchDelta&&) noexcept = default;

  // This delta without the entries of the dropped names (sorted), with added: built
  // aside, so a throw changes nothing.
  SearchDelta With(std::span<const StringId> dropped, std::vector<Added>& added) const;

  std::span<const SearchEntry> entries() const { return entries_; }
  // Whether the name shares its lower name with another entry of the delta.
  bool Tied(StringId name_id) const {
    return !tied_.empty() && std::binary_search(tied_.begin(), tied_.end(), name_id);
  }
  void swap(SearchDelta& other) noexcept {
    entries_.swap(other.entries_);
    text_.swap(other.text_);
    tied_.swap(other.tied_);
  }
  void clear() noexcept {
    entries_.clear();
    text_.clear();
    tied_.clear();
  }

 private:
  PageVector<SearchEntry> entries_;
  // Every entry's lower name in entry order, each followed by a NUL byte.
  PageVector<char> text_;
  // The name ids of entries next to one with the same lower name, ascending.
  std::vector<StringId> tied_;
};

}  // namespace qel
