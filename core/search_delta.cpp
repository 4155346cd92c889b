/*
 * Holds the search entries added since the base index. Their lower names are copied back to back
 * into its own text, each followed by a NUL byte. tied_ keeps the sorted name ids whose lower name
 * a neighbouring entry shares. With builds a new delta from this one, dropping some names and
 * adding others. Copy assignment repoints the copied views into the new text.
 */
#include "core/search_delta.h"

#include <algorithm>
#include <cstring>

#include "core/name_search.h"

namespace qel {

// The copied entries still view other's text, so PointInto moves each view to the same offset in
// this object's text_.
SearchDelta& SearchDelta::operator=(const SearchDelta& other) {
  if (this == &other) return *this;
  entries_ = other.entries_;
  text_ = other.text_;
  tied_ = other.tied_;
  PointInto(entries_, other.text_.data(), text_.data());
  return *this;
}

// dropped must be sorted ascending for the binary search below, and each added lower name must
// stay readable until it is copied.
SearchDelta SearchDelta::With(std::span<const StringId> dropped,
                              std::vector<Added>& added) const {
  std::vector<SearchEntry> fresh;
  fresh.reserve(added.size());
  for (const Added& a : added) fresh.push_back(SearchEntry{a.lower_name, a.name_id, a.first_symbol});
  // Filtering keeps entries_ in order, so sorting fresh gives std::merge two sorted inputs.
  std::sort(fresh.begin(), fresh.end(), EntryBefore);
  std::vector<SearchEntry> kept;
  kept.reserve(entries_.size());
  for (const SearchEntry& entry : entries_) {
    if (!std::binary_search(dropped.begin(), dropped.end(), entry.name_id)) kept.push_back(entry);
  }
  std::vector<SearchEntry> merged(kept.size() + fresh.size());
  std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), merged.begin(), EntryBefore);

  SearchDelta built;
  size_t length = 0;
  // One extra byte per name holds its NUL; for example "ab" and "cde" need 3 + 4 = 7 bytes.
  for (const SearchEntry& entry : merged) length += entry.lower_name.size() + 1;
  // The text is sized once, before any view is taken, so no later growth moves the views.
  built.text_.resize(length);
  built.entries_.reserve(merged.size());
  char* out = built.text_.data();
  for (const SearchEntry& entry : merged) {
    std::memcpy(out, entry.lower_name.data(), entry.lower_name.size());
    out[entry.lower_name.size()] = '\0';
    built.entries_.push_back(
        SearchEntry{std::string_view(out, entry.lower_name.size()), entry.name_id,
                    entry.first_symbol});
    out += entry.lower_name.size() + 1;
  }
  // Each equal neighbour pair pushes both ids. For three equal names x, y, z this gives x, y, y,
  // z, and the sort and unique below reduce it to x, y, z.
  for (size_t k = 1; k < merged.size(); ++k) {
    if (merged[k].lower_name != merged[k - 1].lower_name) continue;
    built.tied_.push_back(merged[k - 1].name_id);
    built.tied_.push_back(merged[k].name_id);
  }
  std::sort(built.tied_.begin(), built.tied_.end());
  built.tied_.erase(std::unique(built.tied_.begin(), built.tied_.end()), built.tied_.end());
  return built;
}

}  // namespace qel
