#include "engine/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qel {
namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// A call that fails because the process, not the file, is out of something: skipping
// the file would drop it from the graph without a word.
bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// False for the file; throws std::system_error when the process is out of resources.
bool FileError(const std::string& path) {
  const int error = errno;
  if (OutOfResources(error)) throw std::system_error(error, std::generic_category(), path);
  return false;
}

// tree-sitter asks the progress callback about once per 100 parse operations. Sources,
// and random bytes alike, take about one call per 70 to 150 bytes, but some short inputs
// drive a grammar's error recovery into millions of operations (157 bytes of TSX ran for
// over ten minutes). The budget leaves real text a wide margin and cuts those off.
constexpr uint64_t kParseBaseCalls = 1000;
constexpr uint64_t kParseBytesPerCall = 8;

bool ParseOverBudget(TSParseState* state) {
  uint64_t& calls_left = *static_cast<uint64_t*>(state->payload);
  if (calls_left == 0) return true;
  --calls_left;
  return false;
}

const char* ReadWholeText(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  const std::string_view text = *static_cast<const std::string_view*>(payload);
  if (byte >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte);
  return text.data() + byte;
}

}  // namespace

// Opening without blocking keeps a FIFO without a writer from holding the worker;
// devices and FIFOs are then refused, as they may never end.
bool ReadSourceFile(const std::string& path, PageVector<char>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileError(path);
  const FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return FileError(path);
  if (!S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) > kMaxSourceBytes) return false;
  out.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileError(path);
    if (out.size() + static_cast<uint64_t>(got) > kMaxSourceBytes) return false;
    out.insert(out.end(), buffer, buffer + got);
  }
}

TSTree* ParseSource(TSParser* parser, std::string_view source) {
  if (source.size() > kMaxSourceBytes) return nullptr;
  uint64_t calls_left = kParseBaseCalls + source.size() / kParseBytesPerCall;
  const TSInput input{&source, ReadWholeText, TSInputEncodingUTF8, nullptr};
  TSTree* tree =
      ts_parser_parse_with_options(parser, nullptr, input, TSParseOptions{&calls_left,
                                                                          ParseOverBudget});
  // A cancelled parse would otherwise resume on the parser's next text.
  if (tree == nullptr) ts_parser_reset(parser);
  return tree;
}

}  // namespace qel
