// The temporary file that includes a batch's listed files, one line each, and how a
// listed path is spelled in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::preprocess {

// How a path is spelled in an include line and compared with the compiler's markers.
// Windows takes a backslash for a slash; elsewhere it is a character of the name.
std::string Normalise(std::string_view path);

// What a batch writes for a listed path, and thus what the compiler's markers echo;
// empty when no include line can carry it.
std::optional<std::string> IncludeName(const std::string& path);

// The temporary directory as an absolute path, so that the batch file's path can never
// be read as a compiler option. Empty when there is none.
std::filesystem::path BatchDirectory();

// A batch file created for this run alone; removed when the run is over.
class BatchFile {
 public:
  BatchFile() = default;
  BatchFile(const BatchFile&) = delete;
  BatchFile& operator=(const BatchFile&) = delete;
  ~BatchFile() { Remove(); }

  void Remove();

  // Creates "qel_batch_<n><extension>" in dir, new (never through an existing file or
  // link), and writes `content`. Each try draws n from the process's counter; a name
  // that exists is passed over, since another process numbers its batches from 0 too
  // and a killed one leaves its files behind. False when no file could be made; throws
  // when the process is out of file descriptors or memory for it.
  bool Create(const std::filesystem::path& dir, std::string_view extension,
              std::string_view content);

  const std::string& path() const { return path_; }

 private:
  bool Write(int fd, std::string_view content);

  std::string path_;
  bool created_ = false;
};

}  // namespace qel::preprocess
