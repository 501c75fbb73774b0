// Interfaces of a network namespace made for the test: a veth pair whose one end is up (but not
// running, as its peer is down) with two IPv4 addresses and one IPv6 address, and whose other end
// is down. Needs root and veth support (skipped otherwise).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "net/ifaces.h"

namespace kavo::net {
namespace {

// Runs in the forked child, inside its own namespace; returns what differs from the expectation.
std::string checkInNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return "skip";
  const char* setup =
      "ip link set lo up && ip link add kv0 type veth peer name kv1 && ip addr add 192.168.77.5/24 dev kv0 "
      "&& "
      "ip addr add 10.9.8.7/30 dev kv0 && ip addr add fd00:77::5/64 dev kv0 && ip link set kv0 up && "
      "ip addr add 172.20.0.1/16 dev kv1";
  if (std::system(setup) != 0) return "skip";
  auto list = interfaces();
  if (!list) return list.error().message();
  auto find = [&](const char* name) {
    auto it = std::find_if(list->begin(), list->end(), [&](const Interface& i) { return i.name == name; });
    return it == list->end() ? nullptr : &*it;
  };
  const Interface* up = find("kv0");
  const Interface* down = find("kv1");
  const Interface* lo = find("lo");
  if (!up || !down || !lo) return "an interface is missing";
  if (!up->up || up->running || up->loopback || up->pointToPoint) return "kv0 flags";
  if (down->up || down->running) return "kv1 reported up";
  if (!lo->loopback || !lo->up || !lo->running) return "lo flags";
  std::string addrs;
  for (const Prefix& p : up->addrs)
    if (!p.addr().isLinkLocal()) addrs += p.toString() + " ";
  if (addrs != "192.168.77.5/24 10.9.8.7/30 fd00:77::5/64 ") return "kv0 addresses: " + addrs;
  if (down->addrs.size() != 1 || down->addrs[0].toString() != "172.20.0.1/16") return "kv1 addresses";
  return "";
}

TEST(Interfaces, FlagsAndPrefixesInOwnNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string verdict = checkInNamespace();
    (void)!write(fds[1], verdict.data(), verdict.size());
    _exit(0);
  }
  close(fds[1]);
  std::string verdict;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) verdict.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (verdict == "skip") GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
  EXPECT_EQ(verdict, "");
}

}  // namespace
}  // namespace kavo::net
