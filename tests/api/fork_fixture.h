#pragma once

// What the fork tests of the exported API share: the simulated USB host
// service in a process of its own (NQ_USB_SERVICE_SIM is its path), since a
// service inside the test process would live on in every child as a copy
// without its threads, and the accelerator and model a process opens.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "nq_test/service_process.h"
#include "nq_test/usb_service.h"
#include "nqruntime/nqruntime.h"

namespace api_test {

// nq_usb_service_sim serving one quendal-rb device, given as its --device
// takes it ("0:card0:rb:pcie" a card, "0:usb0:rb" a USB device), whose runs
// carry out the resident program for a float input of (4, 4, 3) (each output
// element is its input element + 1), each run taking `runUs`. While it lives
// the runtime's names carry its fresh prefix.
class ServiceProcess : public nq_test::ServiceProcess {
 public:
  ServiceProcess(const std::string& device, int runUs)
      : nq_test::ServiceProcess(NQ_USB_SERVICE_SIM, {device}, "--resident 4,4,3:float --run-us " + std::to_string(runUs)) {}
};

// What a process opens: an accelerator and a model launched on Core0 with an
// asynchronous pipeline.
struct Opened {
  std::unique_ptr<vantorel::Accelerator> accelerator;
  std::unique_ptr<vantorel::Model> model;
};

// Opens the model file `path` on the device `device`; both null when either fails.
inline Opened openOnCore0(const std::string& device, const std::string& path) {
  using namespace vantorel;
  StatusCode status = StatusCode::InternalError;
  Opened opened;
  opened.accelerator = Accelerator::create(device, status);
  if (status != StatusCode::OK) return {};
  ModelConfig config;
  config.setSingleCoreMode({CoreId{Cluster::Cluster0, Core::Core0}});
  config.setAsyncPipelineEnabled(true);
  opened.model = Model::create(path, config, status);
  if (status != StatusCode::OK || opened.model->launch(*opened.accelerator) != StatusCode::OK) return {};
  return opened;
}

// A test that opens a model on a device of its own process, a service's
// device in a process of the service's own when it starts one.
class OpenedModelTest : public model_test::ModelTest {
 protected:
  // Starts the service of `serviceDevice` (as ServiceProcess takes it) with
  // runs of `runUs` unless it is empty, and opens `spec` on `device`.
  void openModel(const std::string& device, const model_test::writer::ModelSpec& spec,
                 const std::string& serviceDevice = {}, int runUs = 0) {
    if (!serviceDevice.empty()) {
      service_.emplace(serviceDevice, runUs);
      ASSERT_TRUE(service_->ready());
    }
    device_ = device;
    path_ = write(spec);
    opened_ = open();
    ASSERT_NE(opened_.model, nullptr);
  }

  void TearDown() override {
    opened_ = {};
    service_.reset();
    ModelTest::TearDown();
  }

  // A new accelerator and model of this process; both null when either fails.
  Opened open() const { return openOnCore0(device_, path_); }

  std::string device_;
  std::string path_;
  std::optional<ServiceProcess> service_;
  Opened opened_;
};

// 48 values from `offset` on, one input of (1, 4, 4, 3).
inline std::vector<float> inputValues(float offset) {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + offset;
  return values;
}

}  // namespace api_test
