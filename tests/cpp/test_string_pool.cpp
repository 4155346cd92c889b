#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/string_pool.h"

namespace qel {
namespace {

std::string ArenaBytes(const StringPool& pool) {
  return std::string(pool.arena.begin(), pool.arena.end());
}

TEST(StringPool, EmptyTextIsIdZeroAndNeverStored) {
  StringPool pool;
  EXPECT_EQ(pool.Intern(""), 0u);
  EXPECT_EQ(pool.Find(""), 0u);
  EXPECT_EQ(pool.Resolve(0), "");
  EXPECT_EQ(pool.ArenaLength(), 1u);
  EXPECT_TRUE(pool.id_map.empty());
}

TEST(StringPool, IdsAreArenaOffsets) {
  StringPool pool;
  EXPECT_EQ(pool.Intern("a"), 1u);
  EXPECT_EQ(pool.Intern("bc"), 3u);
  EXPECT_EQ(ArenaBytes(pool), std::string("\0a\0bc\0", 6));
  EXPECT_EQ(pool.ArenaLength(), 6u);
  EXPECT_EQ(pool.Resolve(1), "a");
  EXPECT_EQ(pool.Resolve(3), "bc");
}

TEST(StringPool, KnownTextKeepsItsIdAndDoesNotGrow) {
  StringPool pool;
  const StringId id = pool.Intern("name");
  const uint64_t length = pool.ArenaLength();
  EXPECT_EQ(pool.Intern("name"), id);
  EXPECT_EQ(pool.Find("name"), id);
  EXPECT_EQ(pool.ArenaLength(), length);
  EXPECT_EQ(pool.id_map.size(), 1u);
}

TEST(StringPool, FindNeverStores) {
  StringPool pool;
  pool.Intern("known");
  const uint64_t length = pool.ArenaLength();
  EXPECT_EQ(pool.Find("unknown"), 0u);
  EXPECT_EQ(pool.Find("know"), 0u);
  EXPECT_EQ(pool.ArenaLength(), length);
  EXPECT_EQ(pool.id_map.size(), 1u);
}

TEST(StringPool, TextWithNulIsKeyedByFullBytesButResolvesToItsHead) {
  StringPool pool;
  const std::string_view text("ab\0cd", 5);
  const StringId id = pool.Intern(text);
  EXPECT_EQ(pool.Find(text), id);
  EXPECT_EQ(pool.Find("ab"), 0u);
  EXPECT_EQ(pool.Resolve(id), "ab");
  EXPECT_EQ(pool.ArenaLength(), 1u + 5u + 1u);
  // The head alone is a different text and gets its own id.
  EXPECT_NE(pool.Intern("ab"), id);
}

TEST(StringPool, ClearForgetsEverythingAndKeepsCapacity) {
  StringPool pool;
  pool.Intern("first");
  pool.Intern("second");
  const size_t capacity = pool.arena.capacity();
  pool.Clear();
  EXPECT_EQ(pool.ArenaLength(), 1u);
  EXPECT_EQ(pool.Resolve(0), "");
  EXPECT_EQ(pool.Find("first"), 0u);
  EXPECT_EQ(pool.arena.capacity(), capacity);
  EXPECT_EQ(pool.Intern("second"), 1u);
}

TEST(StringPool, ReserveOnlyGrows) {
  StringPool pool;
  pool.Reserve(4096, 100);
  EXPECT_GE(pool.arena.capacity(), 4096u);
  const size_t capacity = pool.arena.capacity();
  pool.Reserve(16, 1);
  EXPECT_EQ(pool.arena.capacity(), capacity);
  EXPECT_EQ(pool.ArenaLength(), 1u);
  EXPECT_EQ(pool.Intern("x"), 1u);
}

TEST(StringPool, IdsBelongToTheirPool) {
  StringPool first;
  StringPool second;
  first.Intern("only_in_first");
  const StringId a = first.Intern("shared");
  const StringId b = second.Intern("shared");
  EXPECT_NE(a, b);
  EXPECT_EQ(first.Resolve(a), second.Resolve(b));
}

TEST(StringPool, RefusesTextThatWouldPushTheArenaPastThirtyTwoBits) {
  // 4 GiB of untouched read-only pages: viewable, never committed.
  const size_t length = (size_t{1} << 32) - 1;
  void* pages = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB";
  StringPool pool;
  pool.Intern("before");
  const uint64_t arena_length = pool.ArenaLength();
  // 1 + 7 + (2^32 - 1) + 1 bytes would not fit.
  EXPECT_THROW(pool.Intern(std::string_view(static_cast<const char*>(pages), length)),
               std::length_error);
  munmap(pages, length);
  EXPECT_EQ(pool.ArenaLength(), arena_length);
  EXPECT_EQ(pool.id_map.size(), 1u);
  EXPECT_EQ(pool.Intern("after"), arena_length);
}

// Enough strings to grow the map many times; prefixes of each other and texts that
// differ only after a NUL must keep apart.
TEST(StringPool, ManyStringsKeepTheirIds) {
  StringPool pool;
  std::vector<StringId> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(pool.Intern("s" + std::to_string(i)));
  const StringId with_nul = pool.Intern(std::string_view("s1\0x", 4));
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(pool.Find("s" + std::to_string(i)), ids[i]) << i;
    ASSERT_EQ(pool.Intern("s" + std::to_string(i)), ids[i]) << i;
  }
  EXPECT_NE(with_nul, ids[1]);
  EXPECT_EQ(pool.Find(std::string_view("s1\0x", 4)), with_nul);
  EXPECT_EQ(pool.id_map.size(), 20001u);
}

// A reservation is met with exactly as many slots as it needs, not a power of two;
// filling it to the brim and then growing past it must keep every string apart.
TEST(StringPool, ReservedMapFillsAndGrows) {
  for (const int reserved : {1000, 1001, 4099}) {
    SCOPED_TRACE(reserved);
    StringPool pool;
    pool.Reserve(0, static_cast<uint64_t>(reserved));
    std::vector<StringId> ids;
    for (int i = 0; i < 3 * reserved; ++i) ids.push_back(pool.Intern("t" + std::to_string(i)));
    for (int i = 0; i < 3 * reserved; ++i) {
      ASSERT_EQ(pool.Find("t" + std::to_string(i)), ids[i]) << i;
    }
    EXPECT_EQ(pool.Find("t" + std::to_string(3 * reserved)), 0u);
    EXPECT_EQ(pool.id_map.size(), static_cast<size_t>(3 * reserved));
  }
}

TEST(StringPool, TruncateToForgetsLaterStrings) {
  StringPool pool;
  const StringId kept = pool.Intern("kept");
  const uint64_t mark = pool.ArenaLength();
  pool.Intern("dropped");
  pool.TruncateTo(mark);
  EXPECT_EQ(pool.ArenaLength(), mark);
  EXPECT_EQ(pool.Find("kept"), kept);
  EXPECT_EQ(pool.Find("dropped"), 0u);
  EXPECT_EQ(pool.Intern("again"), mark);
  EXPECT_EQ(pool.id_map.size(), 2u);
}

TEST(StringPool, TruncateKeepsEveryEarlierStringFindableInACrowdedMap) {
  // Full maps have long probe runs that wrap round the end; forgotten entries leave holes
  // in them that the kept entries behind must not fall past.
  for (const int reserved : {0, 1000}) {
    for (const int kept_count : {1, 300, 700}) {
      SCOPED_TRACE(std::to_string(reserved) + " " + std::to_string(kept_count));
      StringPool pool;
      pool.Reserve(0, static_cast<uint64_t>(reserved));
      std::vector<StringId> ids;
      for (int i = 0; i < kept_count; ++i) ids.push_back(pool.Intern("k" + std::to_string(i)));
      const uint64_t mark = pool.ArenaLength();
      std::vector<StringId> dropped;
      for (int i = 0; i < 1000 - kept_count; ++i) {
        dropped.push_back(pool.Intern("d" + std::to_string(i)));
      }
      pool.TruncateTo(mark);
      EXPECT_EQ(pool.id_map.size(), static_cast<size_t>(kept_count));
      for (int i = 0; i < kept_count; ++i) {
        ASSERT_EQ(pool.Find("k" + std::to_string(i)), ids[i]) << i;
      }
      for (int i = 0; i < 1000 - kept_count; ++i) {
        ASSERT_EQ(pool.Find("d" + std::to_string(i)), 0u) << i;
      }
      // The same strings interned again take the same ids.
      for (int i = 0; i < 1000 - kept_count; ++i) {
        ASSERT_EQ(pool.Intern("d" + std::to_string(i)), dropped[i]) << i;
      }
    }
  }
}

// A map grown by rehashing holds its probe runs in slot order, not in id order, so a
// truncation leaves holes in the middle of runs with kept entries behind them. Entries
// inserted in shuffled order give such runs at every load, up to the full three quarters
// a reservation allows; each round forgets every id past a random mark, checks every
// string, then inserts the forgotten ones again in a new order.
TEST(StringPool, EraseFromKeepsEveryEarlierStringFindableWhateverTheOrderOfInsertion) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const size_t count = 1 + random() % 1500;
    StringArena arena(1, '\0');
    std::vector<std::string> texts;
    std::vector<StringId> ids;
    for (size_t i = 0; i < count; ++i) {
      texts.push_back("s" + std::to_string(random() % 100000) + "_" + std::to_string(i));
      ids.push_back(static_cast<StringId>(arena.size()));
      arena.insert(arena.end(), texts.back().begin(), texts.back().end());
      arena.push_back('\0');
    }
    StringIdMap map;
    if (seed % 2 == 0) map.Reserve(count, arena);
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) map.Insert(texts[i], ids[i], arena);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      // Strings [0, kept) stay; the mark is the arena's length when the first dropped
      // one was stored, or its whole length when none is.
      const size_t kept = random() % (count + 1);
      map.EraseFrom(kept < count ? ids[kept] : arena.size(), arena);
      ASSERT_EQ(map.size(), kept);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(map.Find(texts[i], arena), i < kept ? ids[i] : 0u) << i;
      }
      order.resize(count - kept);
      std::iota(order.begin(), order.end(), kept);
      std::shuffle(order.begin(), order.end(), random);
      for (size_t i : order) map.Insert(texts[i], ids[i], arena);
      ASSERT_EQ(map.size(), count);
    }
  }
}

}  // namespace
}  // namespace qel
