#pragma once

#include <cstddef>

namespace nq_test {

// While one lives, the global operator new refuses (std::bad_alloc) one
// request: the first one larger than `above_bytes` after `skipped` such
// requests went through, as when memory runs out at that point. Works only
// in executables that link nq_test_allocation_failure, which replaces operator new.
class AllocationFailure {
 public:
  // Which threads' requests count: every thread's, or only those of the
  // thread that makes the AllocationFailure (the others are never refused).
  enum class Threads { All, This };
  explicit AllocationFailure(size_t above_bytes, size_t skipped = 0, Threads threads = Threads::All);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Whether the refusal came: false when fewer requests were made.
  bool happened() const;
};

// While one lives, the global operator new refuses (std::bad_alloc) every
// request larger than `above_bytes`, as on a machine with that much memory
// to give. Needs nq_test_allocation_failure, as AllocationFailure does.
class AllocationCap {
 public:
  explicit AllocationCap(size_t above_bytes);
  ~AllocationCap();
  AllocationCap(const AllocationCap&) = delete;
  AllocationCap& operator=(const AllocationCap&) = delete;
};

// While one lives, the global operator new lets `passed` requests of every
// thread through and refuses (std::bad_alloc) every later one, as memory
// that has run out stays out until something gives it back. Aligned and
// nothrow forms count too. Needs nq_test_allocation_failure.
class AllocationWall {
 public:
  explicit AllocationWall(size_t passed);
  ~AllocationWall() { lift(); }
  AllocationWall(const AllocationWall&) = delete;
  AllocationWall& operator=(const AllocationWall&) = delete;

  // Lets every later request through again.
  void lift();
  // Whether a request was refused.
  bool reached() const;
  // The requests made since the wall went up, refused ones included.
  size_t requests() const;

  // While one lives, the requests of its thread pass every wall uncounted:
  // for what an emulated device does, which stands for no memory of the host
  // (the program its cores run, say).
  class Exemption {
   public:
    Exemption();
    ~Exemption();
    Exemption(const Exemption&) = delete;
    Exemption& operator=(const Exemption&) = delete;
  };
};

}  // namespace nq_test
