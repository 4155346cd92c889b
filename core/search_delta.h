// The search entries that the base search index does not hold: names that gained their
// first live symbol since the last full build, and names whose first symbol changed
// (their base entry is marked dead). Kept in the base's order and layout, so the same
// matching serves both; small until the next full build, so an update rebuilds it whole.
#pragma once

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
  void swap(SearchDelta& other) noexcept {
    entries_.swap(other.entries_);
    text_.swap(other.text_);
  }
  void clear() noexcept {
    entries_.clear();
    text_.clear();
  }

 private:
  PageVector<SearchEntry> entries_;
  // Every entry's lower name in entry order, each followed by a NUL byte.
  PageVector<char> text_;
};

}  // namespace qel
