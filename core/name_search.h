// Prefix and substring matches over a sorted run of search entries whose lower names
// lie back to back in one text, each followed by a NUL byte. The base search index and
// the entries added since it was built are both such runs; a search matches each and
// merges the two in entry order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "core/gram_index.h"

namespace qel {

// first_symbol of a base entry whose name lost its first symbol since the build: the
// name, if it still has symbols, has a newer entry among the added ones.
inline constexpr uint32_t kDeadEntry = std::numeric_limits<uint32_t>::max();

// The order of the search index: lower name, then first symbol, which makes names equal
// once lowered come out in the order of their first symbols however the index was made.
inline bool EntryBefore(const SearchEntry& a, const SearchEntry& b) {
  const int order = a.lower_name.compare(b.lower_name);
  return order != 0 ? order < 0 : a.first_symbol < b.first_symbol;
}

// The position of name_id's entry (lowered is its lower name), or npos; a dead one
// counts only when dead_too.
size_t FindEntry(std::span<const SearchEntry> entries, std::string_view lowered,
                 uint32_t name_id, bool dead_too = false);
// Whether a neighbour of entries[at] bears the same lower name, so that the entry's
// place depends on its first symbol.
bool Tied(std::span<const SearchEntry> entries, size_t at);

// Appends the live entries whose lower name begins with query, in order, until hits
// holds limit.
void MatchPrefix(std::span<const SearchEntry> entries, std::string_view query, size_t limit,
                 std::vector<const SearchEntry*>& hits);
// Appends the live entries of [first, last) whose lower name contains query (no NUL
// byte), in order, until hits holds limit.
void MatchSubstring(std::span<const SearchEntry> entries, size_t first, size_t last,
                    std::string_view query, size_t limit,
                    std::vector<const SearchEntry*>& hits);
// The first symbols of the first limit entries of two ascending hit lists.
std::vector<uint32_t> MergeHits(const std::vector<const SearchEntry*>& a,
                                const std::vector<const SearchEntry*>& b, size_t limit);

}  // namespace qel
