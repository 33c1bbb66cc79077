#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcommon/checksum64.h"

namespace vantorel::vcommon {

// The file-system steps of writers, sets and readers that change what a
// directory holds or what is on the disk, in the order they are taken.
enum class FileStep : uint8_t {
  Create,  // a temporary file is made (with a name only where the file system cannot make it without)
  Write,   // one write call
  Sync,    // a file or a directory is put on the disk
  Link,    // a file made without a name takes a temporary name
  Rename,  // a name is swapped or replaced
  Unlink,  // a temporary name is removed
};
// Called before every step with the path it concerns; null, the default,
// calls nothing. For tests that stop a process at each step in turn.
using FileStepHook = void (*)(FileStep step, const char* path);
void setFileStepHook(FileStepHook hook);
// Tells the hook of a step; for the file utilities' own components.
void fileStep(FileStep step, const char* path);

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
  // The same without the line: false with the reason in `error`.
  bool openQuietly(const std::string& path, int& error);
  uint64_t length() const { return length_; }
  // Exactly `size` bytes from the current position; false with a log line when fewer arrive.
  bool read(void* data, size_t size);
  // Of the bytes read since open.
  uint64_t checksum() const { return checksum_.digest(); }

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
  std::string path_;
  Checksum64 checksum_;
};

// One file written piece by piece into a temporary file beside it, which
// takes the file's place only when every byte is written and on the disk: a
// failed write, or a writer given up before commit, leaves what the name held
// as it was and no temporary file. The temporary file has no name until the
// commit (where the file system can make such files), so that a process
// killed while it writes leaves nothing behind; a commit names it
// "<path>.<8 letters or digits>.tmp" for the moment of the rename.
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
  // Puts the bytes on the disk; the name keeps what it held until commit.
  // False with "Failed to write file" and the system's reason; the writer is
  // then given up.
  bool flush();
  // Flushes the bytes to the disk (unless flushed) and puts the file in the
  // name's place. False with "Failed to write file" and the system's reason,
  // the name keeping what it held.
  bool commit();

  // Of the bytes written since open.
  uint64_t length() const { return length_; }
  uint64_t checksum() const { return checksum_.digest(); }

 private:
  friend class BinaryFileSet;

  // Gives a file made without a name its temporary name and closes it. False
  // with the reason in errno; the writer keeps the file.
  bool takeTemporaryName();
  void discard();
  bool fail(int error);

  int fd_ = -1;
  bool synced_ = false;
  uint32_t seed_ = 0;
  std::string path_;
  // The name the file has now, removed when the writer is given up.
  std::string temporary_;
  // The name drawn for a file without one, taken at commit.
  std::string unnamedTemporary_;
  uint64_t length_ = 0;
  Checksum64 checksum_;
};

// Files written one after another, each as a BinaryFileWriter writes it, that
// take their names' places together, and only once every one of them is
// written and on the disk: a set given up before commit, or one whose commit
// fails, leaves every name holding what it held and no temporary file. A name
// that held nothing is left holding nothing. Where the file system cannot
// swap two names in one step, a commit that fails after its first rename
// leaves the files renamed before it replaced, with a line that says so.
// The files take their names in the order they were begun: a first file that
// records the others (a manifest) is in place before any of them.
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
  // Gives up every file, as the destructor does.
  void discard();

 private:
  std::vector<std::unique_ptr<BinaryFileWriter>> files_;
  bool out_of_memory_ = false;
};

}  // namespace vantorel::vcommon
