// Random names, paths and queries for comparing the store's indexed searches and
// listings with plain scans of the records, and those plain scans.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/string_pool.h"
#include "core/symbol_store.h"

namespace qel::testing {

class RandomTexts {
 public:
  // utf8 false: any byte but NUL, invalid UTF-8 included; true: valid UTF-8 only.
  RandomTexts(uint32_t seed, bool utf8) : random_(seed), utf8_(utf8) {}

  size_t Below(size_t n) { return static_cast<size_t>(random_() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  // Mostly a few letters in both cases, so that names share prefixes and substrings;
  // now and then any other character.
  std::string Name() {
    std::string name;
    if (!names_.empty() && OneIn(2)) {
      // A relative of an earlier name: its prefix, then a new tail.
      const std::string& earlier = names_[Below(names_.size())];
      size_t cut = Below(earlier.size() + 1);
      // A character of several bytes stays whole.
      while (utf8_ && cut > 0 && cut < earlier.size() && (earlier[cut] & 0xC0) == 0x80) --cut;
      name = earlier.substr(0, cut);
    }
    const size_t length = name.size() + 1 + Below(12);
    while (name.size() < length) AppendCharacter(name);
    names_.push_back(name);
    return name;
  }

  // A query of 1 to 20 bytes: mostly a lowered piece of a name made so far, else random
  // characters, now and then with a NUL byte.
  std::string Query() {
    const size_t length = 1 + Below(20);
    std::string query;
    if (!names_.empty() && !OneIn(4)) {
      const std::string name = LowerAscii(names_[Below(names_.size())]);
      const size_t at = Below(name.size());
      query = name.substr(at, length);
      // Sometimes one byte changed, as when a text is mistyped.
      if (OneIn(3)) query[Below(query.size())] = "abx_"[Below(4)];
    } else {
      while (query.size() < length) AppendCharacter(query);
      query.resize(length);
      if (OneIn(20)) query[Below(query.size())] = '\0';
    }
    return query;
  }

  // dir/file.c with a few directories, backslashes now and then.
  std::string Path() {
    std::string path;
    const size_t depth = Below(3);
    for (size_t d = 0; d < depth; ++d) {
      path += "d" + std::to_string(Below(4));
      path += OneIn(5) ? '\\' : '/';
    }
    path += "f" + std::to_string(Below(1000)) + ".c";
    return path;
  }

 private:
  void AppendCharacter(std::string& text) {
    static constexpr std::string_view kCommon = "abAB_x";
    if (!OneIn(5)) {
      text.push_back(kCommon[Below(kCommon.size())]);
    } else if (!utf8_) {
      text.push_back(static_cast<char>(1 + Below(255)));
    } else {
      static const char* const kOthers[] = {"\xC3\xA4", "\xC3\x84", "\xE2\x82\xAC",
                                            "\xF0\x9F\x99\x82", "Q", "z", "9", "\"", "\\"};
      text += kOthers[Below(std::size(kOthers))];
    }
  }

  std::mt19937 random_;
  bool utf8_;
  std::vector<std::string> names_;
};

// The search entries as a walk over the live symbols: each searchable name once, with
// its first live symbol, in the index's order.
struct PlainEntry {
  std::string lower_name;
  uint32_t first_symbol = 0;
};
inline std::vector<PlainEntry> PlainSearchEntries(const SymbolStore& store,
                                                  const StringPool& pool) {
  std::vector<PlainEntry> entries;
  std::vector<StringId> seen;
  for (uint32_t i = 0; i < store.symbols.size(); ++i) {
    const CSymbol& symbol = store.symbols[i];
    if (IsDead(symbol) || symbol.name_id == 0 || pool.Resolve(symbol.name_id).empty()) continue;
    seen.push_back(symbol.name_id);
    entries.push_back(PlainEntry{LowerAscii(pool.Resolve(symbol.name_id)), i});
  }
  // Only each name's first symbol makes an entry.
  std::vector<PlainEntry> firsts;
  std::vector<StringId> taken(seen);
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  std::vector<bool> done(taken.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const size_t at = std::lower_bound(taken.begin(), taken.end(), seen[k]) - taken.begin();
    if (done[at]) continue;
    done[at] = true;
    firsts.push_back(entries[k]);
  }
  std::sort(firsts.begin(), firsts.end(), [](const PlainEntry& a, const PlainEntry& b) {
    return a.lower_name != b.lower_name ? a.lower_name < b.lower_name
                                        : a.first_symbol < b.first_symbol;
  });
  return firsts;
}

// The search by substring or prefix as one walk over entries from PlainSearchEntries.
inline std::vector<uint32_t> PlainSearch(const std::vector<PlainEntry>& entries,
                                         std::string_view query, int32_t limit, bool prefix) {
  std::vector<uint32_t> hits;
  if (query.empty()) return hits;
  for (const PlainEntry& entry : entries) {
    if (static_cast<int64_t>(hits.size()) >= limit) break;
    const bool match = prefix ? std::string_view(entry.lower_name).starts_with(query)
                              : entry.lower_name.find(query) != std::string::npos;
    if (match) hits.push_back(entry.first_symbol);
  }
  return hits;
}

// The symbols of a file, by a walk over every symbol.
inline std::vector<uint32_t> PlainFileSymbols(const SymbolStore& store, StringId file_id) {
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < store.symbols.size(); ++i) {
    if (!IsDead(store.symbols[i]) && store.symbols[i].file_id == file_id) indices.push_back(i);
  }
  return indices;
}

// Distinct non-zero file ids of every symbol, ascending.
inline std::vector<StringId> PlainFileIds(const SymbolStore& store) {
  std::vector<StringId> ids;
  for (const CSymbol& symbol : store.symbols) {
    if (!IsDead(symbol) && symbol.file_id != 0) ids.push_back(symbol.file_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace qel::testing
