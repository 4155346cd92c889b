// Dead marks and the lists that pass over them. A removal marks its records dead where
// they lie instead of moving every later record, so that an update costs what it
// changes; a key's positions may then sit in several index maps (the base build and
// the levels appended since), and a LiveList reads them as one ascending list of the
// live records alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>

#include "core/index_map.h"
#include "core/types.h"

namespace qel {

// Written over a removed record's kind or relation; no baked record carries them.
inline constexpr SymbolKind kDeadKind = static_cast<SymbolKind>(0xFF);
inline constexpr RelationKind kDeadRelation =
    static_cast<RelationKind>(std::numeric_limits<int32_t>::min());

inline bool IsDead(const CSymbol& symbol) { return symbol.kind == kDeadKind; }
inline bool IsDead(const BakedEdge& edge) { return edge.relation == kDeadRelation; }
inline void MarkDead(CSymbol& symbol) { symbol.kind = kDeadKind; }
inline void MarkDead(BakedEdge& edge) { edge.relation = kDeadRelation; }

// The lists that the base build and each level hold for one key, in position order:
// every part's positions lie above the previous part's.
template <typename Record>
class LiveList {
 public:
  // The base map and at most this many levels.
  static constexpr size_t kMaxParts = 9;

  class Iterator {
   public:
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    using reference = uint32_t;
    using pointer = void;

    Iterator() = default;
    Iterator(const LiveList* list, size_t part) : list_(list), part_(part) {
      if (part_ < list_->count_) {
        at_ = list_->parts_[part_].begin();
        Settle();
      }
    }
    uint32_t operator*() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      Settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return part_ == other.part_ && (part_ == list_->count_ || at_ == other.at_);
    }

   private:
    void Settle() {
      for (;;) {
        if (at_ == list_->parts_[part_].end()) {
          if (++part_ == list_->count_) return;
          at_ = list_->parts_[part_].begin();
        }
        if (!list_->may_hold_dead_ || !IsDead(list_->records_[*at_])) return;
        ++at_;
      }
    }

    const LiveList* list_ = nullptr;
    size_t part_ = 0;
    const uint32_t* at_ = nullptr;
  };

  LiveList() = default;
  // may_hold_dead false: the store holds no dead record, and none is looked at.
  LiveList(const Record* records, bool may_hold_dead)
      : records_(records), may_hold_dead_(may_hold_dead) {}

  // Parts must come in position order; empty ones are left out.
  void Add(const IndexList* part) {
    if (part != nullptr && !part->empty() && count_ < kMaxParts) parts_[count_++] = *part;
  }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }
  bool empty() const { return begin() == end(); }
  // The first live position; the list must not be empty.
  uint32_t front() const { return *begin(); }
  // Counts the live positions.
  size_t size() const { return static_cast<size_t>(std::distance(begin(), end())); }

  // The parts as they are, dead positions included, for scans that read every record
  // anyway and can pass over the dead ones themselves.
  std::span<const IndexList> parts() const { return {parts_.data(), count_}; }
  bool may_hold_dead() const { return may_hold_dead_; }

  friend bool operator==(const LiveList& list, const std::vector<uint32_t>& other) {
    return std::equal(list.begin(), list.end(), other.begin(), other.end());
  }

 private:
  const Record* records_ = nullptr;
  std::array<IndexList, kMaxParts> parts_{};
  size_t count_ = 0;
  bool may_hold_dead_ = false;
};

}  // namespace qel
