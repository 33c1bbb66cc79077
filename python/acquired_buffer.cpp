#include "acquired_buffer.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "bindings.h"
#include "runtime_error.h"

namespace vantorel::python {

namespace {

struct ModelLeases {
  // Weak: the buffers hold the lease, and a model without buffers needs none.
  std::weak_ptr<BufferLease> current;
  int disposing = 0;
};

// One entry per model with buffers out or a dispose under way. A Buffer keeps
// its Model object alive, so an entry's model outlives every buffer that holds
// its lease. Guarded by the interpreter lock.
std::unordered_map<const Model*, ModelLeases>& leaseTable() {
  static std::unordered_map<const Model*, ModelLeases> table;
  return table;
}

void dropUnused() {
  std::erase_if(leaseTable(),
                [](const auto& entry) { return entry.second.disposing == 0 && entry.second.current.expired(); });
}

}  // namespace

void AcquiredBuffer::requireLive() const {
  if (lease == nullptr || !lease->live) throw NqRuntimeError(StatusCode::Model_NotLaunched);
}

void AcquiredBuffer::forget() {
  value = Buffer{};
  model = py::object();
  lease.reset();
}

std::shared_ptr<const BufferLease> leaseFor(const Model& model) {
  auto& table = leaseTable();
  auto found = table.find(&model);
  if (found != table.end()) {
    ModelLeases& leases = found->second;
    if (leases.disposing > 0) return std::make_shared<const BufferLease>(BufferLease{false});
    if (std::shared_ptr<BufferLease> current = leases.current.lock()) return current;
  } else {
    dropUnused();
  }
  auto lease = std::make_shared<BufferLease>();
  table[&model].current = lease;
  return lease;
}

std::vector<AcquiredBuffer> acquired(const Model& model, std::vector<Buffer> values,
                                     std::shared_ptr<const BufferLease> lease) {
  // The Python object that called in, found by its address.
  py::object owner = py::cast(&model, py::return_value_policy::reference);
  std::vector<AcquiredBuffer> buffers;
  buffers.reserve(values.size());
  for (const Buffer& value : values) buffers.push_back(AcquiredBuffer{value, owner, lease});
  return buffers;
}

void beginDispose(const Model& model) {
  ModelLeases& leases = leaseTable()[&model];
  if (std::shared_ptr<BufferLease> current = leases.current.lock()) current->live = false;
  leases.current.reset();
  ++leases.disposing;
}

void endDispose(const Model& model) {
  auto& table = leaseTable();
  auto found = table.find(&model);
  if (found == table.end()) return;
  if (--found->second.disposing == 0 && found->second.current.expired()) table.erase(found);
}

void releaseAcquired(const std::vector<AcquiredBuffer*>& buffers,
                     const std::function<StatusCode(std::vector<Buffer>&)>& release) {
  std::vector<Buffer> values;
  values.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i] == nullptr) {
      throw py::type_error("release_buffer: argument 0[" + std::to_string(i) + "] is None, not a Buffer");
    }
    if (buffers[i]->value.data != nullptr) buffers[i]->requireLive();
    values.push_back(buffers[i]->value);
  }
  throwIfFailed(withoutGil([&] { return release(values); }));
  for (AcquiredBuffer* buffer : buffers) buffer->forget();
}

}  // namespace vantorel::python
