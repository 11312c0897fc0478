/*
 * Chooses the host address for reports from the list getifaddrs returns. Names are first grouped
 * by interface, with labels such as "eth0:1" counted as eth0, and kept in the order of each
 * interface's first entry. Then each interface's entries are scanned in list order, and the first
 * with an address and netmask that AddressText accepts wins. Loopback addresses, in IPv4, IPv6 and
 * IPv4-mapped form, are skipped. An IPv4-mapped address is returned in dotted IPv4 form. When
 * nothing qualifies, the result is ErrNoLocalIP.
 */
#include "pkg/sentry/local_ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::sentry {
namespace {

// getifaddrs names a labelled IPv4 address "eth0:1"; it belongs to eth0.
std::string_view InterfaceOf(const char* name) {
  std::string_view n = name ? name : "";
  // With no ':' find returns npos and the whole name is kept.
  return n.substr(0, n.find(':'));
}

// The address as text, or "" when it is not a usable IP address.
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    uint32_t a = ntohl(in->sin_addr.s_addr);
    if ((a >> 24) == 127) return "";
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const in6_addr& a = in6->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return "";
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // In a mapped address bytes 12 to 15 hold the IPv4 address, so byte 12 is its first octet.
      if (a.s6_addr[12] == 127) return "";
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
  }
  // Any other family, for example link-layer entries, gives no address.
  return "";
}

}  // namespace

const common::Error& ErrNoLocalIP() {
  static const common::Error e = common::Error::New("could not determine local IP address");
  return e;
}

common::Result<std::string> pickLocalIP(const ifaddrs* list) {
  // Interfaces in order of first appearance, then each one's addresses in order.
  std::vector<std::string_view> order;
  // The names in order point into the list, so they are valid only as long as the list is.
  for (const ifaddrs* p = list; p; p = p->ifa_next) {
    auto name = InterfaceOf(p->ifa_name);
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  for (auto name : order) {
    for (const ifaddrs* p = list; p; p = p->ifa_next) {
      // Entries without an address or netmask are skipped.
      if (InterfaceOf(p->ifa_name) != name || !p->ifa_addr || !p->ifa_netmask) continue;
      std::string text = AddressText(p->ifa_addr);
      if (!text.empty()) return text;
    }
  }
  return common::Fail(ErrNoLocalIP());
}

common::Result<std::string> getLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return common::Failf("failed to list network interfaces: {}", std::system_category().message(errno));
  auto r = pickLocalIP(list);
  ::freeifaddrs(list);
  return r;
}

}  // namespace qel::sentry
