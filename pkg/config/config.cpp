#include "pkg/config/config.hpp"

namespace qel::config {

QelNodeConfig& Instance() {
  static QelNodeConfig cfg;  // thread-safe initialisation
  return cfg;
}

}  // namespace qel::config
