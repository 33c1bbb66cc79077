/*
 * Reports the runtime's version identifiers as fixed strings, with no lookup at run time.
 */
#include "nqruntime/api.h"

namespace vantorel {

std::string getNqRuntimeVersion() { return "v1.5.0"; }
std::string getNqRuntimeGitVersion() { return "00549289"; }
std::string getNqRuntimeVendor() { return ""; }
std::string getNqRuntimeProduct() { return ""; }

}  // namespace vantorel
