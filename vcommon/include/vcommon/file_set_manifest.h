#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vcommon/fs_utils.h"

namespace vantorel::vcommon {

// One file of a set as its manifest names it.
struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  uint64_t checksum = 0;  // Checksum64 of its bytes
};

// The manifest of a set of files in one directory: a text file beside them
// that names each file with its size and checksum, so that a reader tells a
// set written whole from one that mixes two writes. Its lines:
//
//   nqruntime file set 1
//   <name> <size, decimal> <checksum, 16 lower-case hexadecimal digits>
//   ...
//   end <checksum of every byte before this line, as above>
//
// A name is a file name of the directory: no "/", no space or control
// character, neither "." nor "..".
class FileSetManifest {
 public:
  enum class State : uint8_t {
    Absent,    // nothing has the manifest's name
    Read,      // read whole
    Unusable,  // no regular file that can be read, or damaged
  };

  // Reads the manifest at `path`. Unusable with why in `reason`, which names
  // the manifest by its file name: "<name> cannot be read: <the system's
  // reason>" or "<name> is damaged (<what>)". Logs nothing.
  State read(const std::string& path, std::string& reason);
  // Null for a name the manifest does not list.
  const ManifestEntry* find(std::string_view name) const;
  const std::vector<ManifestEntry>& entries() const { return entries_; }

  static std::string format(const std::vector<ManifestEntry>& entries);
  // False with what is wrong in `reason` for text that is no whole manifest.
  static bool parse(std::string_view text, std::vector<ManifestEntry>& entries, std::string& reason);
  static bool validName(std::string_view name);

 private:
  std::vector<ManifestEntry> entries_;
};

// A set of files written into one directory with its manifest: the files
// replace those of the earlier set together, as a BinaryFileSet commits them,
// the manifest first, so that from the manifest's rename until the last
// file's a reader finds files that differ from it. Only one set is written
// into a directory at a time: `begin` waits for a set that another writer
// (thread or process) is writing there, on a lock of the directory that a
// process holds only while it lives, and a forked child not at all. Holding
// it, `begin` removes the temporary files that writers of earlier sets there
// left when they died.
class DirectoryFileSet {
 public:
  DirectoryFileSet() = default;
  // Gives up a set that was not committed.
  ~DirectoryFileSet();
  DirectoryFileSet(const DirectoryFileSet&) = delete;
  DirectoryFileSet& operator=(const DirectoryFileSet&) = delete;

  // Begins a set in `directory`, which exists, with the manifest named
  // `manifestName`. It removes the temporary files of the manifest and of
  // the names that `ours` accepts, and reads which files the manifest there
  // lists, to list them again unless this set replaces them. False, with the
  // open-failure line, when the manifest cannot be begun.
  bool begin(const std::string& directory, const std::string& manifestName,
             const std::function<bool(std::string_view)>& ours);
  // Begins the file `name` of the directory, as BinaryFileSet::open does;
  // a name that is no valid file name, the manifest's or one begun already
  // is refused with the open-failure line.
  BinaryFileWriter* open(const std::string& name);
  // Writes the manifest, then commits the set; the lock is given up either
  // way. False with the line of what failed; every name holds what it held.
  bool commit();
  // Whether the last failure of begin, open or commit was for want of memory.
  bool ranOutOfMemory() const { return out_of_memory_ || files_.ranOutOfMemory(); }

 private:
  // The directory's lock, given up when the set is done.
  class Lock {
   public:
    ~Lock() { release(); }
    // Waits for the lock; false, holding nothing, where the file system has
    // no such lock or the directory cannot be opened.
    bool take(const std::string& directory);
    void release();
    int fd() const { return fd_; }

   private:
    int fd_ = -1;
    int slot_ = -1;
  };

  // Declared before the files, so that their temporary files go before the lock.
  Lock lock_;
  BinaryFileSet files_;
  std::string prefix_;  // the directory and the separator
  std::string manifestName_;
  BinaryFileWriter* manifest_ = nullptr;
  std::vector<std::pair<std::string, const BinaryFileWriter*>> written_;
  std::vector<ManifestEntry> earlier_;
  bool out_of_memory_ = false;
};

}  // namespace vantorel::vcommon
