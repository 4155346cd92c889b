/*
 * Helpers for searching runs of SearchEntry sorted by lower name and then first symbol. They find
 * the first entry at or after a text, find one name's entry among equal lower names, repoint entry
 * views after their text is copied, detect and measure runs of equal lower names, and merge two
 * hit lists in entry order up to a limit.
 */
#include "core/name_search.h"

#include <string.h>

#include <algorithm>

namespace qel {

// glibc's memmem is many times faster than a first-byte scan when the query's first
// byte is common.
const char* FindIn(std::string_view text, std::string_view query) {
  return static_cast<const char*>(memmem(text.data(), text.size(), query.data(), query.size()));
}

// Compares lower names only, so among equal names it lands on the first of the run.
const SearchEntry* FirstNotBefore(std::span<const SearchEntry> entries, std::string_view text) {
  return std::lower_bound(
      entries.data(), entries.data() + entries.size(), text,
      [](const SearchEntry& entry, std::string_view q) { return entry.lower_name < q; });
}

size_t FindEntry(std::span<const SearchEntry> entries, std::string_view lowered,
                 uint32_t name_id) {
  const SearchEntry* const end = entries.data() + entries.size();
  // Names equal once lowered are ordered by first symbol, not name_id, so the whole equal run is
  // scanned.
  for (const SearchEntry* it = FirstNotBefore(entries, lowered);
       it != end && it->lower_name == lowered; ++it) {
    if (it->name_id == name_id) return static_cast<size_t>(it - entries.data());
  }
  return static_cast<size_t>(-1);
}

// Keeps each view's offset from the text start. A name at from + 12 with length 5 becomes to + 12
// with length 5, so every view must lie in the text at from.
void PointInto(std::span<SearchEntry> entries, const char* from, const char* to) {
  for (SearchEntry& entry : entries) {
    entry.lower_name =
        std::string_view(to + (entry.lower_name.data() - from), entry.lower_name.size());
  }
}

// Equal names sit next to each other in sorted order, so only the two neighbours need checking.
bool Tied(std::span<const SearchEntry> entries, size_t at) {
  const std::string_view name = entries[at].lower_name;
  return (at > 0 && entries[at - 1].lower_name == name) ||
         (at + 1 < entries.size() && entries[at + 1].lower_name == name);
}

// Widens both ways from at; for lower names a, b, b, b, c and at = 2 it gives {1, 4}.
std::pair<size_t, size_t> EqualRun(std::span<const SearchEntry> entries, size_t at) {
  const std::string_view name = entries[at].lower_name;
  size_t begin = at;
  while (begin > 0 && entries[begin - 1].lower_name == name) --begin;
  size_t end = at + 1;
  while (end < entries.size() && entries[end].lower_name == name) ++end;
  return {begin, end};
}

std::vector<uint32_t> MergeHits(const std::vector<SearchHit>& a,
                                const std::vector<SearchHit>& b, size_t limit) {
  const auto before = [](const SearchHit& x, const SearchHit& y) {
    const int order = x.entry->lower_name.compare(y.entry->lower_name);
    return order != 0 ? order < 0 : x.first_symbol < y.first_symbol;
  };
  std::vector<uint32_t> merged;
  merged.reserve(std::min(limit, a.size() + b.size()));
  size_t i = 0;
  size_t j = 0;
  while (merged.size() < limit && (i < a.size() || j < b.size())) {
    // On a tie the b hit is taken first, since a is taken only when strictly before. Once a is
    // used up, i equals a.size(), so take_a is false.
    const bool take_a = j == b.size() || (i < a.size() && before(a[i], b[j]));
    merged.push_back(take_a ? a[i++].first_symbol : b[j++].first_symbol);
  }
  return merged;
}

}  // namespace qel
