#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/identity.h"

namespace vantorel::platform {

// The shared-memory section of one device of the USB host service:
// "/" + prefix + "QuendalSharedMem_" + device name.
std::string quendalSectionName(std::string_view prefix, std::string_view deviceName);

// Tells two objects of one name apart: a service that restarts makes a new
// object, while the old one lives on as long as someone maps it.
struct SectionIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SectionIdentity&) const = default;
};

// A named POSIX shared-memory object mapped whole, read and write. The service
// creates and unlinks it; clients open what exists.
class SharedSection {
 public:
  SharedSection() = default;
  ~SharedSection();
  SharedSection(SharedSection&& other) noexcept;
  SharedSection& operator=(SharedSection&& other) noexcept;
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // Creates the object `name` with `size` bytes, readable and writable by its
  // owner only, and maps it. An object of that name that this process's user
  // owns is a leftover of an earlier run and is replaced; one of another user
  // is never taken over (EEXIST): its owner could read and change every byte.
  static bool create(const std::string& name, uint64_t size, SharedSection& out, int& error);
  enum class Open { Mapped, NotFound, NotMapped };
  // Maps the whole of an existing object; its size is the object's size.
  // NotFound: no object of that name (or not a valid name); NotMapped: it
  // exists but could not be mapped (an empty object among others).
  static Open open(const std::string& name, SharedSection& out, int& error);
  // The same, and `owner` tells who owns the object opened and its permission
  // bits, read from that very object (set when the result is Mapped).
  static Open open(const std::string& name, SharedSection& out, SectionOwner& owner, int& error);
  static bool unlink(const std::string& name, int& error);
  // Whether an object of that name exists.
  static bool exists(const std::string& name);
  // The identity of the object that carries the name now; false (with `error`) when none does.
  static bool identify(const std::string& name, SectionIdentity& out, int& error);

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }
  void close();

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace vantorel::platform
