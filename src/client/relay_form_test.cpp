#include "client/relay_form.h"

#include <gtest/gtest.h>

#include "proto/control.h"

namespace kavo::client {
namespace {

const NodeToken kToken{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The node follows the server's offer from map to map; the counter keeps growing through it.
TEST(RelayForm, SpeaksTheFormThatTheServerOffers) {
  relayForm form(kToken);
  struct Step {
    const char* name;
    uint32_t node, session;
    uint8_t kind;  // of the registration sent next
  } steps[] = {
      {"no offer yet", 0, 0, proto::kKindRegistration},
      {"offered", 5, 77, proto::kKindAuthRegistration},
      {"a restarted server's new session", 5, 78, proto::kKindAuthRegistration},
      {"no id for this node", 0, 78, proto::kKindRegistration},
      {"a server that no longer offers it", 5, 0, proto::kKindRegistration},
  };
  uint64_t next = 0;  // every authenticated message takes the next counter
  for (const auto& s : steps) {
    if (s.node || s.session) form.offer(s.node, s.session);
    const Bytes reg = form.registration();
    ASSERT_GE(reg.size(), 2u) << s.name;
    EXPECT_EQ(reg[1], s.kind) << s.name;
    if (s.kind == proto::kKindRegistration) {
      EXPECT_EQ(proto::ParseRegistration(reg), kToken) << s.name;
      continue;
    }
    auto m = proto::ParseAuth(reg);
    ASSERT_TRUE(m) << s.name;
    EXPECT_EQ(m->node, s.node);
    EXPECT_TRUE(proto::CheckAuthMac(proto::relayKey(kToken, s.session), reg)) << s.name;
    EXPECT_EQ(m->counter, next++) << s.name;

    // A forward of the same batch takes the next counter, and never carries the token.
    relayForm::batch batch = form.forBatch();
    EXPECT_EQ(batch.headerSize(), proto::kAuthForwardHeaderSize);
    Bytes buf(batch.headerSize() + 3);
    auto fwd = batch.message(9, Bytes{1, 2, 3}, buf);
    ASSERT_TRUE(fwd);
    auto f = proto::ParseAuth(*fwd);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->counter, next++);
    EXPECT_EQ(std::search(buf.begin(), buf.end(), kToken.begin(), kToken.end()), buf.end());
  }
}

}  // namespace
}  // namespace kavo::client
