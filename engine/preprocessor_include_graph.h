// A guess, from #include lines alone, at what each file of a run pulls in, through
// unlisted headers too. A run is ordered by it, so that a listed header comes before the
// files that reach it (its guard would hide its text there), and a file that will stop
// at a header no directory holds runs by itself rather than cut its batch short. Only
// the speed of a batch rests on the guess: the leak check keeps each entry that of a run
// of the file alone, whatever the order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compiler_profile.h"
#include "engine/preprocessor.h"
#include "engine/preprocessor_macro_leaks.h"

namespace qel::preprocess {

// Where the compiler looks for included files under some settings: the directories that
// only quoted names search, then those that every name searches, in order.
struct SearchPath {
  std::vector<std::string> quoted;
  std::vector<std::string> dirs;
  bool answered = false;  // the compiler named its directories: a name none holds is missing
};

// Asked of the compiler (-v) once per process and command; a compiler that does not say
// leaves the include paths of the settings alone, and no file is known to stop. A run
// killed for its bounds counts in stops, as any other run of the call.
std::shared_ptr<const SearchPath> SearchPathOf(const CompilerProfile& profile,
                                               const PreprocessConfig& settings, bool is_cpp,
                                               StoppedRuns& stops);

struct IncludePlan {
  // Indices into the paths: each file after the listed files it reaches; files that define
  // other macros than most before the first header between angle brackets they reach, and
  // files that reach headers few of the others reach, late; a cycle is cut at such a file.
  std::vector<std::size_t> order;
  // Per path: whether it reaches, through #include lines outside every conditional, a
  // name that no directory holds, where the compiler stops.
  std::vector<bool> stops;
  // Per path: whether it reaches a header whose guard another header has too, one that
  // more of the files reach: it would hide that header from the files after it.
  std::vector<bool> hides;
  // The files that the paths reach, each once, in the order the paths first reach them.
  std::vector<std::string> reached;
};

IncludePlan PlanIncludes(const std::vector<std::string_view>& paths, const SearchPath& search,
                         IncludeLinesCache& cache);

}  // namespace qel::preprocess
