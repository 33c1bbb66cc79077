#include <exception>
#include <sstream>

#include "core/runtime_thread.h"
#include "model/model_summary.h"
#include "nqruntime/accelerator.h"
#include "vcommon/log.h"

namespace vantorel {

// The writer lets a description it cannot decode leave as an exception; here
// it becomes an empty text and a log line, as every other unreadable file.
// A stream that found no memory for what it was given sets its bad bit
// rather than throw: a text cut short is no summary either.
std::string getModelSummary(const std::string& path) {
  enterRuntime();
  try {
    std::ostringstream out;
    writeModelSummary(path, out);
    if (!out) {
      SPDLOG_ERROR("Failed to write the model summary of {}: out of memory", path);
      return "";
    }
    return out.str();
  } catch (const std::exception& error) {
    SPDLOG_ERROR("Failed to write the model summary of {}: {}", path, error.what());
    return "";
  } catch (...) {
    SPDLOG_ERROR("Failed to write the model summary of {}: {}", path, "unknown exception");
    return "";
  }
}

}  // namespace vantorel
