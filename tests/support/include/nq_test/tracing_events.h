#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "nqruntime/api.h"

namespace nq_test {

// Records trace events into `path` while it lives, when `on`; stops the
// recording when it goes.
class TracingEvents {
 public:
  TracingEvents(bool on, std::string path) : path_(std::move(path)) {
    started_ = on && vantorel::startTracingEvents(path_.c_str());
  }
  ~TracingEvents() { stop(); }
  TracingEvents(const TracingEvents&) = delete;
  TracingEvents& operator=(const TracingEvents&) = delete;

  bool started() const { return started_; }
  void stop() {
    if (started_) vantorel::stopTracingEvents();
    started_ = false;
  }
  // Whether the stopped recording left a whole array: "[" first, "]" last.
  bool complete() const {
    std::ifstream in(path_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.rfind("[\n", 0) == 0 && text.size() >= 4 && text.compare(text.size() - 2, 2, "]\n") == 0;
  }

 private:
  std::string path_;
  bool started_ = false;
};

}  // namespace nq_test
