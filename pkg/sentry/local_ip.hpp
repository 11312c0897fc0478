// The host's address for the reports: the first non-loopback IP network
// address, interface by interface in the order the system lists them.
#pragma once

#include <ifaddrs.h>

#include <string>

#include "pkg/common/result.hpp"

namespace qel::sentry {

// The error when no interface has a suitable address.
const common::Error& ErrNoLocalIP();

common::Result<std::string> getLocalIP();

// The choice made by getLocalIP, on a list as getifaddrs returns it.
common::Result<std::string> pickLocalIP(const ifaddrs* list);

}  // namespace qel::sentry
