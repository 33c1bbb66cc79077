#include <exception>
#include <sstream>

#include "core/runtime_thread.h"
#include "model/model_summary.h"
#include "nqruntime/accelerator.h"
#include "vcommon/log.h"

namespace vantorel {

// The writer lets a description it cannot decode leave as an exception; here
// it becomes an empty text and a log line, as every other unreadable file.
std::string getModelSummary(const std::string& path) {
  enterRuntime();
  std::ostringstream out;
  try {
    writeModelSummary(path, out);
  } catch (const std::exception& error) {
    SPDLOG_ERROR("Failed to write the model summary of {}: {}", path, error.what());
    return "";
  } catch (...) {
    SPDLOG_ERROR("Failed to write the model summary of {}: {}", path, "unknown exception");
    return "";
  }
  return out.str();
}

}  // namespace vantorel
