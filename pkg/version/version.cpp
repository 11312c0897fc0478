/*
 * Returns the build's version and date strings, and joins them into one line.
 */
#include "pkg/version/version.hpp"

namespace qel::version {

const char* Version() { return QEL_VERSION; }
const char* BuildDate() { return QEL_BUILD_DATE; }
std::string Full() { return std::string("version=") + Version() + ", date=" + BuildDate(); }

}  // namespace qel::version
