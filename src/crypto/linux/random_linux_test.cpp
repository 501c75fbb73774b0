// Small draws come from a per-thread pool: no byte may be handed out twice, neither across a
// refill nor to both sides of a fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include "crypto/crypto.h"

namespace kavo::crypto {
namespace {

using Draw = std::array<uint8_t, 16>;

TEST(RandomPool, NoDrawRepeatsAcrossRefills) {
  // Sizes that do not divide the pool, so draws straddle its end, and one too large for it.
  std::set<Draw> seen;
  for (int i = 0; i < 600; ++i) {
    const size_t size = std::array<size_t, 4>{4, 16, 32, 100}[i % 4];
    std::array<uint8_t, 100> buf{};
    ASSERT_TRUE(randomBytes(std::span(buf).first(size)));
    Draw head{};
    std::copy_n(buf.begin(), std::min(size, head.size()), head.begin());
    if (size < 16) continue;  // four bytes may repeat by chance
    EXPECT_TRUE(seen.insert(head).second) << "draw " << i << " of " << size << " bytes repeats";
  }
}

TEST(RandomPool, ForkedChildDrawsOtherBytes) {
  Draw first{};
  ASSERT_TRUE(randomBytes(first));  // the pool now holds bytes the child inherits
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Draw child{};
    const bool drawn = bool(randomBytes(child));
    _exit(drawn && write(fds[1], child.data(), child.size()) == ssize_t(child.size()) ? 0 : 1);
  }
  close(fds[1]);
  Draw parent{}, child{};
  ASSERT_TRUE(randomBytes(parent));
  ASSERT_EQ(read(fds[0], child.data(), child.size()), ssize_t(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace kavo::crypto
