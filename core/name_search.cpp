#include "core/name_search.h"

#include <string.h>

#include <algorithm>

namespace qel {

namespace {

// First occurrence of query in text. glibc's memmem is many times faster than a
// first-byte scan when the query's first byte is common.
const char* Find(std::string_view text, std::string_view query) {
  return static_cast<const char*>(memmem(text.data(), text.size(), query.data(), query.size()));
}

const SearchEntry* FirstNotBefore(std::span<const SearchEntry> entries, std::string_view text) {
  return std::lower_bound(
      entries.data(), entries.data() + entries.size(), text,
      [](const SearchEntry& entry, std::string_view q) { return entry.lower_name < q; });
}

}  // namespace

size_t FindEntry(std::span<const SearchEntry> entries, std::string_view lowered,
                 uint32_t name_id, bool dead_too) {
  const SearchEntry* const end = entries.data() + entries.size();
  for (const SearchEntry* it = FirstNotBefore(entries, lowered);
       it != end && it->lower_name == lowered; ++it) {
    if (it->name_id == name_id && (dead_too || it->first_symbol != kDeadEntry)) {
      return static_cast<size_t>(it - entries.data());
    }
  }
  return static_cast<size_t>(-1);
}

bool Tied(std::span<const SearchEntry> entries, size_t at) {
  const std::string_view name = entries[at].lower_name;
  return (at > 0 && entries[at - 1].lower_name == name) ||
         (at + 1 < entries.size() && entries[at + 1].lower_name == name);
}

void MatchPrefix(std::span<const SearchEntry> entries, std::string_view query, size_t limit,
                 std::vector<const SearchEntry*>& hits) {
  const SearchEntry* const end = entries.data() + entries.size();
  for (const SearchEntry* it = FirstNotBefore(entries, query); it != end; ++it) {
    if (hits.size() >= limit || !it->lower_name.starts_with(query)) break;
    if (it->first_symbol != kDeadEntry) hits.push_back(it);
  }
}

void MatchSubstring(std::span<const SearchEntry> entries, size_t first, size_t last,
                    std::string_view query, size_t limit,
                    std::vector<const SearchEntry*>& hits) {
  if (first >= last) return;
  // A match never spans two names: each is followed by a NUL byte.
  const char* const start = entries[first].lower_name.data();
  const std::string_view back = entries[last - 1].lower_name;
  const std::string_view text(start, static_cast<size_t>(back.data() + back.size() + 1 - start));
  const SearchEntry* entry = entries.data() + first;
  const SearchEntry* const stop = entries.data() + last;
  size_t from = 0;
  while (hits.size() < limit) {
    const char* at = Find(text.substr(from), query);
    if (at == nullptr) break;
    // The last entry that starts at or before the match holds it.
    entry = std::upper_bound(entry, stop, at,
                             [](const char* p, const SearchEntry& e) {
                               return p < e.lower_name.data();
                             }) - 1;
    if (entry->first_symbol != kDeadEntry) hits.push_back(entry);
    from = static_cast<size_t>(entry->lower_name.data() - start) + entry->lower_name.size() + 1;
    ++entry;
  }
}

std::vector<uint32_t> MergeHits(const std::vector<const SearchEntry*>& a,
                                const std::vector<const SearchEntry*>& b, size_t limit) {
  std::vector<uint32_t> merged;
  merged.reserve(std::min(limit, a.size() + b.size()));
  size_t i = 0;
  size_t j = 0;
  while (merged.size() < limit && (i < a.size() || j < b.size())) {
    const bool take_a = j == b.size() || (i < a.size() && EntryBefore(*a[i], *b[j]));
    merged.push_back(take_a ? a[i++]->first_symbol : b[j++]->first_symbol);
  }
  return merged;
}

}  // namespace qel
