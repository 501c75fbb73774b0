#include "base/io.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

// Reads from a script of results, one per call.
class ScriptedReader final : public Reader {
 public:
  explicit ScriptedReader(std::vector<Result<size_t>> script) : script_(std::move(script)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (next_ == script_.size()) return errEof();
    auto r = script_[next_++];
    if (r) std::fill_n(buf.begin(), *r, uint8_t(0xAB));
    return r;
  }

 private:
  std::vector<Result<size_t>> script_;
  size_t next_ = 0;
};

TEST(ReadFull, GathersShortReads) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  BytesReader reader(data, 2);
  Bytes buf(5);
  ASSERT_TRUE(readFull(reader, buf));
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(reader.remaining(), 2u);
}

TEST(ReadFull, TellsACleanEndFromACutOne) {
  const Error broken("conexión reiniciada");
  struct Case {
    const char* name;
    std::vector<Result<size_t>> script;
    const Error* want;  // nullptr: success
  } cases[] = {
      {"nothing left", {}, &errEof()},
      {"ends midway", {2}, &errUnexpectedEof()},
      {"zero counts as the end", {Result<size_t>(size_t(0))}, &errEof()},
      {"zero after a part", {1, Result<size_t>(size_t(0))}, &errUnexpectedEof()},
      {"other errors pass through", {1, broken}, &broken},
      {"whole", {3, 1}, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedReader reader(c.script);
    Bytes buf(4);
    auto got = readFull(reader, buf);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errorIs(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace kavo
