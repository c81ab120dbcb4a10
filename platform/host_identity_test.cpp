#include "platform/host_identity.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(HostIdentity, TheNameIsTheKernelsNodeNameAndEachAddressIsADistinctIpv4Address) {
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  EXPECT_EQ(ComputerName(), name.nodename);
  std::vector<std::string> addresses = LocalAddresses();
  ASSERT_FALSE(addresses.empty());
  for (size_t i = 0; i < addresses.size(); ++i) {
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, addresses[i].c_str(), &parsed), 1) << addresses[i];
    for (size_t j = 0; j < i; ++j) EXPECT_NE(addresses[i], addresses[j]);
  }
  // Loopback stands in only when nothing else is there.
  if (addresses.size() > 1) {
    for (const std::string& a : addresses) EXPECT_FALSE(a.starts_with("127.")) << a;
  }
}

}  // namespace
}  // namespace vtx
