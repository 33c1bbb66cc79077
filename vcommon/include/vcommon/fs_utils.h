#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::vcommon {

// Makes a fresh directory, mode 0700, named the prefix and `length` random
// letters or digits, in the system temporary directory (TMPDIR). Returns an
// empty path after 100 taken names; other file-system failures are thrown as
// std::filesystem::filesystem_error.
std::filesystem::path createTempDirectory(const std::string& prefix, size_t length);
// The same with the seed of each name drawn from `seed` instead of std::random_device.
std::filesystem::path createTempDirectory(const std::string& prefix, size_t length,
                                          const std::function<uint32_t()>& seed);

// Writes size bytes to the file, replacing it; false when it cannot be written.
bool writeBinaryFile(const std::string& path, const void* data, size_t size);

// Reads a whole regular file; false (and a log line) when it cannot be read.
bool readBinaryFile(const std::string& path, std::vector<uint8_t>& out);

// One regular file open for reading, so that its length can be judged before
// anything the size of it is allocated.
class BinaryFileReader {
 public:
  BinaryFileReader() = default;
  ~BinaryFileReader();
  BinaryFileReader(const BinaryFileReader&) = delete;
  BinaryFileReader& operator=(const BinaryFileReader&) = delete;

  // False, with readBinaryFile's line, for a path that is not a regular file
  // that can be opened; a FIFO is refused without waiting for a writer.
  bool open(const std::string& path);
  uint64_t length() const { return length_; }
  // Exactly `size` bytes from the current position; false with a log line when fewer arrive.
  bool read(void* data, size_t size);

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
  std::string path_;
};

// One file written piece by piece into a temporary file beside it, which
// takes the file's place only when every byte is written and on the disk: a
// failed write, or a writer given up before commit, leaves what the name held
// as it was and no temporary file.
class BinaryFileWriter {
 public:
  BinaryFileWriter() = default;
  // Gives up what was not committed.
  ~BinaryFileWriter();
  BinaryFileWriter(const BinaryFileWriter&) = delete;
  BinaryFileWriter& operator=(const BinaryFileWriter&) = delete;

  // Begins a file for the name, which must hold nothing or a regular file
  // that may be written (a replaced file's permissions carry over). False,
  // with the open-failure line and nothing changed, for a symbolic link (not
  // followed) or anything else that is no regular file, a FIFO refused
  // without waiting for a reader, or a temporary file that cannot be made.
  bool open(const std::string& path);
  // False with "Failed to write file" and the system's reason; the writer is
  // then given up.
  bool write(const void* data, size_t size);
  // Puts the bytes on the disk and closes the temporary file; the name keeps
  // what it held until commit. False with "Failed to write file" and the
  // system's reason; the writer is then given up.
  bool flush();
  // Flushes the bytes to the disk (unless flushed) and puts the file in the
  // name's place. False with "Failed to write file" and the system's reason,
  // the name keeping what it held.
  bool commit();

 private:
  friend class BinaryFileSet;

  void discard();
  bool fail(int error);

  int fd_ = -1;
  std::string path_;
  std::string temporary_;
};

// Files written one after another, each as a BinaryFileWriter writes it, that
// take their names' places together, and only once every one of them is
// written and on the disk: a set given up before commit, or one whose commit
// fails, leaves every name holding what it held and no temporary file. A name
// that held nothing is left holding nothing. Where the file system cannot
// swap two names in one step, a commit that fails after its first rename
// leaves the files renamed before it replaced, with a line that says so.
class BinaryFileSet {
 public:
  BinaryFileSet() = default;
  // Gives up every file of a set that was not committed.
  ~BinaryFileSet();
  BinaryFileSet(const BinaryFileSet&) = delete;
  BinaryFileSet& operator=(const BinaryFileSet&) = delete;

  // Begins the set's next file, as BinaryFileWriter::open does; the writer
  // stays the set's, and its commit is the set's. Null, with the writer's
  // line, when the file cannot be begun; memory that runs out is such a
  // failure ("Cannot allocate memory"), as in commit.
  BinaryFileWriter* open(const std::string& path);
  // Flushes every file not yet flushed, then renames each over its name. On
  // any failure, one line "Failed to write file" with the file and the
  // system's reason; every name renamed before it gets back what it held.
  bool commit();
  // Whether the last open or commit failed for want of memory.
  bool ranOutOfMemory() const { return out_of_memory_; }

 private:
  void discard();

  std::vector<std::unique_ptr<BinaryFileWriter>> files_;
  bool out_of_memory_ = false;
};

}  // namespace vantorel::vcommon
