// Prefix and substring matches over a sorted run of search entries whose lower names
// lie back to back in one text, each followed by a NUL byte. The base search index and
// the entries added since it was built are both such runs; a search matches each and
// merges the two in entry order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gram_index.h"

namespace qel {

// first_symbol of a base entry whose name has no live symbol left; the entry comes back
// to life in place if the name does.
inline constexpr uint32_t kDeadEntry = std::numeric_limits<uint32_t>::max();

// The order of the search index: lower name, then first symbol, which makes names equal
// once lowered come out in the order of their first symbols however the index was made.
inline bool EntryBefore(const SearchEntry& a, const SearchEntry& b) {
  const int order = a.lower_name.compare(b.lower_name);
  return order != 0 ? order < 0 : a.first_symbol < b.first_symbol;
}

// The position of name_id's entry (lowered is its lower name), dead or not, or npos.
size_t FindEntry(std::span<const SearchEntry> entries, std::string_view lowered,
                 uint32_t name_id);
// Points entries, whose lower names lay in the text at from, into the same places of a
// copy of that text at to.
void PointInto(std::span<SearchEntry> entries, const char* from, const char* to);
// Whether a neighbour of entries[at] bears the same lower name, so that the entry's
// place depends on its first symbol.
bool Tied(std::span<const SearchEntry> entries, size_t at);
// The run [begin, end) of entries around entries[at] that bear its lower name.
std::pair<size_t, size_t> EqualRun(std::span<const SearchEntry> entries, size_t at);

// A matched entry with the first live symbol of its name.
struct SearchHit {
  const SearchEntry* entry;
  uint32_t first_symbol;
};

// The first entry whose lower name is not before text.
const SearchEntry* FirstNotBefore(std::span<const SearchEntry> entries, std::string_view text);
// First occurrence of query in text, or null.
const char* FindIn(std::string_view text, std::string_view query);

// Appends the entries whose lower name begins with query and whose name has a live
// symbol, in order, until hits holds limit. first(entry) gives that symbol, or
// kDeadEntry when there is none.
template <typename FirstOf>
void MatchPrefix(std::span<const SearchEntry> entries, std::string_view query, size_t limit,
                 const FirstOf& first, std::vector<SearchHit>& hits) {
  const SearchEntry* const end = entries.data() + entries.size();
  for (const SearchEntry* it = FirstNotBefore(entries, query); it != end; ++it) {
    if (hits.size() >= limit || !it->lower_name.starts_with(query)) break;
    const uint32_t at = first(*it);
    if (at != kDeadEntry) hits.push_back(SearchHit{it, at});
  }
}

// The same for the entries of [first_entry, last_entry) whose lower name contains query
// (no NUL byte).
template <typename FirstOf>
void MatchSubstring(std::span<const SearchEntry> entries, size_t first_entry, size_t last_entry,
                    std::string_view query, size_t limit, const FirstOf& first,
                    std::vector<SearchHit>& hits) {
  if (first_entry >= last_entry) return;
  // A match never spans two names: each is followed by a NUL byte.
  const char* const start = entries[first_entry].lower_name.data();
  const std::string_view back = entries[last_entry - 1].lower_name;
  const std::string_view text(start, static_cast<size_t>(back.data() + back.size() + 1 - start));
  const SearchEntry* entry = entries.data() + first_entry;
  const SearchEntry* const stop = entries.data() + last_entry;
  size_t from = 0;
  while (hits.size() < limit) {
    const char* at = FindIn(text.substr(from), query);
    if (at == nullptr) break;
    // The last entry that starts at or before the match holds it.
    entry = std::upper_bound(entry, stop, at,
                             [](const char* p, const SearchEntry& e) {
                               return p < e.lower_name.data();
                             }) - 1;
    const uint32_t symbol = first(*entry);
    if (symbol != kDeadEntry) hits.push_back(SearchHit{entry, symbol});
    from = static_cast<size_t>(entry->lower_name.data() - start) + entry->lower_name.size() + 1;
    ++entry;
  }
}

// The first symbols of the first limit hits of two lists, each ascending by lower name
// and then first symbol.
std::vector<uint32_t> MergeHits(const std::vector<SearchHit>& a,
                                const std::vector<SearchHit>& b, size_t limit);

}  // namespace qel
