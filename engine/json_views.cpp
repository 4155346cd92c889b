// The engine's JSON listings of files and symbols. The text is written here rather than
// by the JSON library, whose serialiser refuses bytes that are not UTF-8: a graph holds
// whatever bytes its files and file names held, and a listing must never fail on them.
// Valid text comes out exactly as that library writes it.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/qel_engine.h"

namespace qel {
namespace {

using Guard = std::lock_guard<std::mutex>;

// The last path element on a POSIX system; a backslash does not separate.
std::string_view FileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// out = path with every backslash read as a slash; out keeps its buffer.
void AssignWithSlashes(std::string& out, std::string_view path) {
  out.assign(path);
  std::replace(out.begin(), out.end(), '\\', '/');
}

// The exact path when a symbol carries it, else the first file (in id order) whose
// slash-normalised path contains the slash-normalised text; 0 when none does.
StringId FindFile(const SymbolStore& store, const StringPool& pool, const std::string& path) {
  const StringId exact = pool.Find(path);
  if (exact != 0 && !store.LookupByFileId(exact).empty()) return exact;
  std::string wanted;
  AssignWithSlashes(wanted, path);
  std::string slashed;
  for (StringId id : store.FileIds()) {
    std::string_view candidate = pool.Resolve(id);
    // Most paths hold no backslash and are searched as they are.
    if (candidate.find('\\') != std::string_view::npos) {
      AssignWithSlashes(slashed, candidate);
      candidate = slashed;
    }
    if (candidate.find(wanted) != std::string_view::npos) return id;
  }
  return 0;
}

// One step of UTF-8 decoding at text[at]: a well-formed sequence, or else its maximal
// subpart, the longest start of a well-formed sequence found there (at least one byte).
// Python's decoder and the Unicode standard's recommended practice cut the same way.
struct Utf8Step {
  size_t length;
  bool valid;
};

Utf8Step StepUtf8(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, true};
  size_t trail = 0;
  unsigned char low = 0x80;   // the range of the first trail byte; later ones are 80..BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t n = 1; n <= trail; ++n) {
    if (at + n >= text.size()) return {n, false};
    const auto byte = static_cast<unsigned char>(text[at + n]);
    if (byte < low || byte > high) return {n, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trail + 1, true};
}

// What a string of the listing does with bytes that are not UTF-8.
enum class Invalid {
  // U+FFFD for each maximal subpart, as bytes.decode("utf-8", "replace") gives.
  kReplace,
  // \udcXX for each byte: json.loads then gives the str that os.fsdecode gives for a
  // path on a UTF-8 file system, surrogate escapes and all.
  kSurrogateEscape,
};

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// A JSON string as the JSON library's default dump writes it: the quote, the backslash
// and control characters escaped, everything else as its own bytes.
void AppendString(std::string& out, std::string_view text, Invalid invalid) {
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
      ++at;
      continue;
    }
    Utf8Step step{1, true};
    if (byte >= 0x80) {
      step = StepUtf8(text, at);
      if (step.valid) {
        at += step.length;
        continue;
      }
    }
    out.append(text, plain, at - plain);
    if (!step.valid && invalid == Invalid::kReplace) {
      out += "\xEF\xBF\xBD";
    } else if (!step.valid) {
      for (size_t n = 0; n < step.length; ++n) {
        AppendUnicodeEscape(out, 0xDC00u | static_cast<unsigned char>(text[at + n]));
      }
    } else {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendUnicodeEscape(out, byte); break;
      }
    }
    at += step.length;
    plain = at;
  }
  out.append(text, plain);
  out.push_back('"');
}

// A File symbol's name is its path and is written as paths are.
Invalid NameForm(SymbolKind kind) {
  return kind == SymbolKind::File ? Invalid::kSurrogateEscape : Invalid::kReplace;
}

// Listings are built in one string: "[", objects joined by ",", then "]". Members are
// appended in ascending key order; keys are plain ASCII.
void OpenObject(std::string& out) { out += out.empty() ? "[{" : ",{"; }

void AppendMember(std::string& out, std::string_view key, std::string_view value,
                  Invalid invalid) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  AppendString(out, value, invalid);
}

void AppendMember(std::string& out, std::string_view key, int32_t value) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string CloseArray(std::string& out) {
  if (out.empty()) out.push_back('[');
  out.push_back(']');
  return std::move(out);
}

std::string_view Kind(SymbolKind kind) { return QuerySystem::KindToString(kind); }

}  // namespace

std::string QelEngine::GetFileTree() const {
  const Guard guard(mutex);
  std::string files;
  for (StringId id : symbol_store.FileIds()) {
    const std::string_view path = string_pool.Resolve(id);
    OpenObject(files);
    AppendMember(files, "name", FileNamePart(path), Invalid::kSurrogateEscape);
    AppendMember(files, "path", path, Invalid::kSurrogateEscape);
    files.push_back('}');
  }
  return CloseArray(files);
}

std::string QelEngine::GetFileSymbols(const std::string& path) const {
  const Guard guard(mutex);
  std::string symbols;
  const StringId file_id = FindFile(symbol_store, string_pool, path);
  if (file_id == 0) return CloseArray(symbols);
  for (uint32_t index : symbol_store.LookupByFileId(file_id)) {
    const CSymbol& symbol = symbol_store.GetSymbol(index);
    OpenObject(symbols);
    AppendMember(symbols, "kind", Kind(symbol.kind), Invalid::kReplace);
    AppendMember(symbols, "line", symbol.start_line);
    AppendMember(symbols, "name", string_pool.Resolve(symbol.name_id), NameForm(symbol.kind));
    symbols.push_back('}');
  }
  return CloseArray(symbols);
}

std::string QelEngine::SearchSymbols(const std::string& prefix, int limit) const {
  const Guard guard(mutex);
  const std::string lowered = LowerAscii(prefix);
  std::vector<uint32_t> hits = symbol_store.SearchByPrefix(lowered, limit);
  if (static_cast<int64_t>(hits.size()) < limit) {
    const std::unordered_set<uint32_t> seen(hits.begin(), hits.end());
    for (uint32_t index : symbol_store.SearchBySubstring(lowered, limit)) {
      if (static_cast<int64_t>(hits.size()) >= limit) break;
      if (!seen.contains(index)) hits.push_back(index);
    }
  }
  std::string found;
  for (uint32_t index : hits) {
    const CSymbol& symbol = symbol_store.GetSymbol(index);
    OpenObject(found);
    AppendMember(found, "file", string_pool.Resolve(symbol.file_id), Invalid::kSurrogateEscape);
    AppendMember(found, "kind", Kind(symbol.kind), Invalid::kReplace);
    AppendMember(found, "line", symbol.start_line);
    AppendMember(found, "name", string_pool.Resolve(symbol.name_id), NameForm(symbol.kind));
    found.push_back('}');
  }
  return CloseArray(found);
}

}  // namespace qel
