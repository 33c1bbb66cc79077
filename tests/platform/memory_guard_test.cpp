// The platform layer when memory runs out for good from some allocation on
// (a wall over every thread): an open of a device file leaves the device
// closed, a look at a pipe's queue keeps no descriptor, and a watch of
// connections neither throws nor loses a wake; once the wall is lifted each
// works again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "nq_test/allocation_failure.h"
#include "nq_test/usb_service.h"
#include "platform/accept_queue.h"
#include "platform/device_io.h"
#include "platform/emulated/emulated_pcie.h"
#include "platform/message_pipe.h"
#include "platform/pipe_hangup_watch.h"

namespace vantorel::platform {
namespace {

// A socket connected to the pipe `name` below its handshake: it waits in the listener's queue.
int rawConnection(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A listener on `name` and connections to it, each taken and answered.
class Connections {
 public:
  Connections(const std::string& name, size_t count) {
    int error = 0;
    EXPECT_TRUE(MessagePipeListener::listen(name, listener_, error)) << error;
    for (size_t i = 0; i < count; ++i) {
      std::thread taker([this] {
        MessagePipe taken;
        if (listener_.accept(taken) && taken.answerHandshake(true)) served_.push_back(std::move(taken));
      });
      MessagePipe client;
      EXPECT_EQ(MessagePipe::connect(name, client, error), PipeConnect::Connected) << error;
      taker.join();
      clients_.push_back(std::move(client));
    }
  }

  MessagePipeListener& listener() { return listener_; }
  std::vector<const MessagePipe*> clients() const {
    std::vector<const MessagePipe*> pipes;
    for (const MessagePipe& pipe : clients_) pipes.push_back(&pipe);
    return pipes;
  }
  // The service's end of connection `i` goes.
  void drop(size_t i) { served_.at(i).close(); }

 private:
  MessagePipeListener listener_;
  std::vector<MessagePipe> served_;
  std::vector<MessagePipe> clients_;
};

TEST(MemoryGuardTest, AnOpenWithoutMemoryForItsHandleLeavesTheDeviceClosed) {
  const PluggedCard card = plug(0);
  size_t refused = 0;
  for (size_t passed = 0;; ++passed) {
    SCOPED_TRACE("wall after " + std::to_string(passed) + " allocations");
    bool reached = false;
    {
      nq_test::AllocationWall wall(passed);
      try {
        int error = 0;
        // Opened and closed at once when it opens.
        DeviceFile::open(card->path(), ShareMode::Exclusive, error);
      } catch (const std::bad_alloc&) {
        ++refused;
      }
      wall.lift();
      reached = wall.reached();
    }
    // No file of the failed open holds the device: an exclusive open is had.
    int error = 0;
    EXPECT_NE(DeviceFile::open(card->path(), ShareMode::Exclusive, error), nullptr) << errorText(error);
    if (!reached || HasFailure()) break;
  }
  EXPECT_GT(refused, 0u);
}

TEST(MemoryGuardTest, ALookAtAQueueWithoutMemoryKeepsNoDescriptor) {
  // A name past the short strings kept in place, and a connection queued: both take memory.
  const std::string name = nq_test::freshPlatformPrefix() + "a_queue_with_a_long_name";
  Connections connections(name, 0);
  {
    // Queued, never taken: the look lists it.
    MessagePipe queued(rawConnection(name));
    ASSERT_TRUE(queued.valid());
    std::vector<uint64_t> seen;
    const size_t descriptors = openDescriptors();
    size_t refused = 0;
    for (size_t passed = 0;; ++passed) {
      SCOPED_TRACE("wall after " + std::to_string(passed) + " allocations");
      bool reached = false;
      {
        nq_test::AllocationWall wall(passed);
        try {
          readAcceptQueue(name, seen);
        } catch (const std::bad_alloc&) {
          ++refused;
        }
        wall.lift();
        reached = wall.reached();
      }
      EXPECT_EQ(openDescriptors(), descriptors) << "the look kept its descriptor";
      EXPECT_TRUE(readAcceptQueue(name, seen));
      EXPECT_EQ(seen.size(), 1u);
      if (!reached || HasFailure()) break;
    }
    EXPECT_GT(refused, 0u);
  }
}

TEST(MemoryGuardTest, AWatchWithoutMemoryFailsItsWaitAndKeepsItsWake) {
  const std::string name = nq_test::freshPlatformPrefix() + "watched";
  Connections connections(name, 3);
  PipeHangupWatch watch;
  int error = 0;
  ASSERT_TRUE(watch.open(error)) << error;
  std::vector<size_t> gone;
  const std::vector<const MessagePipe*> clients = connections.clients();
  {
    // No memory for the list: the wait says so at once instead of watching nothing.
    nq_test::AllocationWall wall(0);
    EXPECT_NO_THROW(watch.watch(clients));
    error = 0;
    EXPECT_FALSE(watch.wait(gone, error));
    EXPECT_EQ(error, ENOMEM);
  }
  watch.watch(clients);
  watch.wake();
  {
    // No memory for what it would report: the wake stays for the next wait.
    nq_test::AllocationWall wall(0);
    error = 0;
    EXPECT_FALSE(watch.wait(gone, error));
    EXPECT_EQ(error, ENOMEM);
  }
  gone.shrink_to_fit();
  ASSERT_TRUE(watch.wait(gone, error)) << error;
  EXPECT_TRUE(gone.empty());
  connections.drop(1);
  ASSERT_TRUE(watch.wait(gone, error)) << error;
  EXPECT_EQ(gone, std::vector<size_t>{1});
}

}  // namespace
}  // namespace vantorel::platform
