#include "pkg/sentry/local_ip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qel::sentry {
namespace {

// Builds a list shaped like getifaddrs' answer.
class IfList {
 public:
  // family: AF_INET, AF_INET6, or AF_PACKET (an entry with no IP address).
  IfList& Add(const char* name, const char* addr = nullptr, bool netmask = true) {
    Entry& e = entries_.emplace_back();
    e.name = name;
    e.ifa.ifa_name = e.name.data();
    if (addr) {
      if (inet_pton(AF_INET, addr, &e.addr.v4.sin_addr) == 1) {
        e.addr.v4.sin_family = AF_INET;
        e.mask.v4.sin_family = AF_INET;
      } else {
        EXPECT_EQ(inet_pton(AF_INET6, addr, &e.addr.v6.sin6_addr), 1) << addr;
        e.addr.v6.sin6_family = AF_INET6;
        e.mask.v6.sin6_family = AF_INET6;
      }
      e.ifa.ifa_addr = &e.addr.sa;
      if (netmask) e.ifa.ifa_netmask = &e.mask.sa;
    } else {
      e.addr.sa.sa_family = AF_PACKET;
      e.ifa.ifa_addr = &e.addr.sa;
    }
    return *this;
  }
  const ifaddrs* Head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa.ifa_next = &entries_[i + 1].ifa;
    return entries_.empty() ? nullptr : &entries_.front().ifa;
  }

 private:
  union Addr {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  struct Entry {
    std::string name;
    ifaddrs ifa{};
    Addr addr{};
    Addr mask{};
  };
  std::deque<Entry> entries_;  // stable addresses
};

TEST(LocalIP, PicksFirstNonLoopbackAddressInterfaceByInterface) {
  struct Case {
    const char* name;
    std::function<void(IfList&)> build;
    std::string want;  // "" means the "no address" error
  };
  const std::vector<Case> cases = {
      {"first interface after loopback",
       [](IfList& l) {
         l.Add("lo").Add("eth0").Add("lo", "127.0.0.1").Add("eth0", "192.0.2.10").Add("lo", "::1");
       },
       "192.0.2.10"},
      {"only loopback", [](IfList& l) { l.Add("lo").Add("lo", "127.0.0.1").Add("lo", "::1"); }, ""},
      {"no interfaces", [](IfList&) {}, ""},
      {"address without netmask is skipped",
       [](IfList& l) { l.Add("tun0", "10.8.0.1", false).Add("eth0", "192.0.2.11"); }, "192.0.2.11"},
      {"IPv4-mapped IPv6 shown dotted", [](IfList& l) { l.Add("eth0", "::ffff:192.0.2.7"); }, "192.0.2.7"},
      {"IPv4-mapped loopback is loopback",
       [](IfList& l) { l.Add("eth0", "::ffff:127.0.0.1").Add("eth1", "2001:db8::5"); }, "2001:db8::5"},
      {"link-local counts", [](IfList& l) { l.Add("lo", "127.0.0.1").Add("eth0", "fe80::1"); }, "fe80::1"},
      // getifaddrs lists all IPv4 entries before all IPv6 ones; the interface
      // that comes first still wins with its IPv6 address.
      {"interface order beats family order",
       [](IfList& l) {
         l.Add("lo").Add("eth0").Add("eth1").Add("lo", "127.0.0.1").Add("eth1", "198.51.100.1");
         l.Add("eth0", "2001:db8::1");
       },
       "2001:db8::1"},
      {"labelled address belongs to its interface",
       [](IfList& l) { l.Add("eth0").Add("eth1").Add("eth1", "198.51.100.2").Add("eth0:1", "192.0.2.20"); },
       "192.0.2.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IfList list;
    c.build(list);
    auto got = pickLocalIP(list.Head());
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "could not determine local IP address");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LocalIP, RealHostGivesNonLoopbackAddressOrTheExactError) {
  auto got = getLocalIP();
  if (!got) {
    EXPECT_EQ(got.error().Text(), "could not determine local IP address");
    return;
  }
  EXPECT_NE(*got, "");
  EXPECT_NE(got->rfind("127.", 0), 0u) << *got;
  EXPECT_NE(*got, "::1");
  in6_addr a6;
  in_addr a4;
  EXPECT_TRUE(inet_pton(AF_INET, got->c_str(), &a4) == 1 || inet_pton(AF_INET6, got->c_str(), &a6) == 1)
      << *got;
}

}  // namespace
}  // namespace qel::sentry
