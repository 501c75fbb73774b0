#include "net/gzip.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavo::net {
namespace {

// A text that compresses like a network map: repeated keys, varying values.
std::string mapLike(size_t entries) {
  std::string s;
  for (size_t i = 0; i < entries; i++)
    s += fmt::format(R"({{"id":{},"name":"equipo-{}","ip":"10.77.{}.{}","online":true}},)", i, i * 7919,
                     i / 250, i % 250 + 1);
  return s;
}

// Feeds `body` to a reader in pieces of `step` bytes, as an answer arrives.
struct Fed {
  std::string text;
  bool overLimit = false;
  bool finished = false;
  std::optional<Error> error;
};
Fed feedInSteps(std::string_view body, size_t limit, size_t step) {
  GzipReader reader(limit);
  Fed out;
  for (size_t at = 0; at < body.size() && !out.overLimit; at += step) {
    auto r = reader.feed(asBytes(body.substr(at, step)), out.text, out.overLimit);
    if (!r) {
      out.error = r.error();
      break;
    }
  }
  out.finished = reader.finished();
  return out;
}

TEST(Gzip, RoundTripsWhateverPiecesTheBodyArrivesIn) {
  for (std::string text : {std::string(), std::string("{}"), mapLike(3), mapLike(5000)}) {
    const std::string body = gzipCompress(text);
    for (size_t step : {size_t(1), size_t(7), size_t(1) << 20}) {
      auto got = feedInSteps(body, 8 << 20, step);
      EXPECT_FALSE(got.error) << text.size() << " in steps of " << step;
      EXPECT_TRUE(got.finished);
      EXPECT_EQ(got.text, text);
    }
  }
  EXPECT_LT(gzipCompress(mapLike(5000)).size(), mapLike(5000).size() / 4);
}

TEST(Gzip, PiecesJoinIntoOneBodyInAnyOrder) {
  const std::vector<std::string> texts{"{\"self\":", mapLike(1), ",\"peers\":[", mapLike(300), "]}", ""};
  std::vector<GzipPiece> pieces;
  for (const auto& t : texts) pieces.push_back(gzipPiece(t));
  struct Case {
    std::vector<size_t> order;
  } cases[] = {{{0, 1, 2, 3, 4}}, {{3, 0, 3}}, {{5}}, {{}}, {{4, 2, 5, 1}}};
  for (const auto& c : cases) {
    std::vector<const GzipPiece*> chosen;
    std::string want;
    for (size_t i : c.order) {
      chosen.push_back(&pieces[i]);
      want += texts[i];
    }
    auto got = gunzip(gzipJoin(chosen), 8 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << c.order.size() << " pieces";
  }
}

TEST(Gzip, RefusesABombBeforeHoldingIt) {
  const std::string bomb = gzipCompress(std::string(32 << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  auto fed = feedInSteps(bomb, 1 << 20, 16 << 10);
  EXPECT_TRUE(fed.overLimit);
  EXPECT_EQ(fed.text.size(), 1u << 20) << "nothing past the limit is kept";
  auto whole = gunzip(bomb, 1 << 20);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "el cuerpo descomprimido supera el límite de 1048576 bytes");
  EXPECT_TRUE(gunzip(gzipCompress(std::string(1 << 20, 'a')), 1 << 20)) << "exactly the limit is allowed";
}

TEST(Gzip, RefusesWhatIsNotOneWholeGzipBody) {
  const std::string good = gzipCompress(mapLike(10));
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 1;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"plain text", mapLike(10)}, {"cut short", good.substr(0, good.size() - 3)},
      {"wrong checksum", badCrc},  {"bytes after the end", good + "x"},
      {"two bodies", good + good},
  };
  for (const auto& c : cases) {
    auto got = gunzip(c.body, 8 << 20);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "cuerpo gzip no válido") << c.name;
  }
}

TEST(Gzip, AcceptEncoding) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},      {"GZIP", true},      {"deflate, gzip;q=0.5", true},
      {"br, *", true},     {"x-gzip", true},    {"", false},
      {"identity", false}, {"gzip;q=0", false}, {"gzip; q=0.000", false},
      {"gzipx", false},    {"deflate", false},  {"*;q=0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
  EXPECT_TRUE(isGzipEncoding(" gzip "));
  EXPECT_FALSE(isGzipEncoding("br"));
}

}  // namespace
}  // namespace kavo::net
