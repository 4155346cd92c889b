#include "engine/bake_schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "engine/language_table.h"

namespace qel {

std::vector<size_t> TakeOrder(std::span<const uint64_t> sizes, unsigned workers) {
  // A file is large when it holds at least 1/32 of one worker's share: taking those first
  // bounds what any worker can still have to do when the others run out of files.
  constexpr uint64_t kSharesPerWorker = 32;
  uint64_t total = 0;
  for (const uint64_t size : sizes) total += size;
  const uint64_t threshold = std::max<uint64_t>(
      1, total / (uint64_t{std::max(workers, 1u)} * kSharesPerWorker));
  std::vector<size_t> order;
  order.reserve(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] >= threshold) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&sizes](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < threshold) order.push_back(i);
  }
  return order;
}

BakeSchedule::BakeSchedule(const std::vector<std::string>& list, unsigned workers,
                           bool preprocess, const PreprocessConfig& settings,
                           const CompilerProfile* compiler)
    : languages(list.size()), sizes(list.size(), 0), outputs(list.size()) {
  std::vector<std::vector<size_t>> members(2);  // C, C++
  if (preprocess) {
    text_of.assign(list.size(), kNoText);
    // A path listed twice bakes its one preprocessed text twice.
    std::unordered_map<std::string_view, uint32_t> first_listing;
    for (size_t i = 0; i < list.size(); ++i) {
      const int language = LanguageOf(list[i]);
      if (language != Language::kC && language != Language::kCpp) continue;
      const auto [at, added] =
          first_listing.try_emplace(list[i], static_cast<uint32_t>(repeats.size()));
      text_of[i] = at->second;
      if (added) {
        repeats.emplace_back();
        members[language == Language::kC ? 0 : 1].push_back(i);
      }
      repeats[at->second].push_back(i);
    }
    texts = std::vector<PreprocessedText>(repeats.size());
    for (size_t g = 0; g < 2; ++g) {
      if (members[g].empty()) continue;
      auto& group = groups.emplace_back(
          std::make_unique<BatchGroup>(list, members[g], settings, *compiler, g == 1,
                                       &stopped_runs));
      group->SetSink([this](size_t member, PreprocessResult&& result) {
        TextWhole(member, std::move(result));
      });
      for (size_t b = 0; b < group->batch_count(); ++b) batches.emplace_back(group.get(), b);
    }
    text_ready.assign(repeats.size(), 0);
  }
  std::vector<uint8_t> batched(preprocess ? list.size() : 0, 0);
  for (const auto& [group, b] : batches) {
    for (const size_t member : group->Members(b)) {
      for (const size_t listing : repeats[text_of[member]]) batched[listing] = 1;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    languages[i] = static_cast<int8_t>(LanguageOf(list[i]));
    if (languages[i] == kNoLanguage) continue;
    if (preprocess && text_of[i] != kNoText) texts[text_of[i]].uses.fetch_add(1);
    struct stat info {};
    if (::stat(list[i].c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      sizes[i] = static_cast<uint64_t>(info.st_size);
    }
    total_bytes += sizes[i];
  }
  std::vector<uint64_t> plain_sizes;
  std::vector<size_t> plain;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!batched.empty() && batched[i]) continue;
    plain.push_back(i);
    plain_sizes.push_back(sizes[i]);
  }
  for (const size_t at : TakeOrder(plain_sizes, workers)) plain_order.push_back(plain[at]);
}

FileState BakeSchedule::WaitSettled(size_t index) {
  const FileOutput& output = outputs[index];
  FileState state;
  for (;;) {
    // Progress is read before the state: a file that settles after its state was read
    // has moved progress past seen, so the wait below cannot miss it.
    const uint64_t seen = progress.load();
    state = output.state.load(std::memory_order_acquire);
    if (state != FileState::kPending || stop.load()) break;
    wake_at.store(std::min<uint64_t>(seen + kMergeWakeFiles, outputs.size()));
    // Files may have settled before wake_at was set, with no one to wake us.
    if (progress.load() == seen) progress.wait(seen);
    wake_at.store(std::numeric_limits<uint64_t>::max());
  }
  return state;
}

}  // namespace qel
