#include "proto/frame_reader.h"

#include <gtest/gtest.h>

#include "proto/control.h"

namespace kavo::proto {
namespace {

// Counts the reads that reach the stream.
class countingReader final : public Reader {
 public:
  countingReader(ByteView data, size_t chunk) : inner_(data, chunk) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    ++reads;
    return inner_.read(buf);
  }
  int reads = 0;

 private:
  BytesReader inner_;
};

// Frames of every size class, back to back: empty, small, and the largest (which forces the
// buffer to move what it holds to its front).
Bytes mixedStream(std::vector<Bytes>& payloads) {
  payloads = {{199, 'A', 1, 2, 3, 4, 5, 6}, {}, Bytes(65535, 7), {199}, Bytes(65535, 9), Bytes(1400, 3)};
  BytesWriter out;
  for (const auto& p : payloads) (void)WriteFrame(out, p);
  return out.data();
}

// cutFrames takes the whole frames at the front and leaves a frame cut short: cut just before, at
// and just after every frame's end, and inside a length.
TEST(CutFrames, TakesWholeFramesAndLeavesTheRest) {
  std::vector<Bytes> payloads;
  const Bytes stream = mixedStream(payloads);
  std::vector<size_t> ends = {0};  // ends[i]: where the first i frames end
  for (const auto& p : payloads) ends.push_back(ends.back() + 2 + p.size());
  std::vector<size_t> cuts = {1};
  for (size_t e : ends) cuts.insert(cuts.end(), {e == 0 ? 0 : e - 1, e, std::min(e + 1, stream.size())});
  for (size_t cut : cuts) {
    size_t frames = 0;
    while (frames < payloads.size() && ends[frames + 1] <= cut) frames++;
    std::vector<Bytes> got;
    const size_t used =
        cutFrames(ByteView(stream).first(cut), [&](ByteView f) { got.emplace_back(f.begin(), f.end()); });
    EXPECT_EQ(used, ends[frames]) << "cut at " << cut;
    EXPECT_EQ(got, std::vector<Bytes>(payloads.begin(), payloads.begin() + frames)) << "cut at " << cut;
  }
}

TEST(FrameReader, CutsTheSameFramesAsReadFrameWhateverTheReadSizes) {
  std::vector<Bytes> payloads;
  const Bytes stream = mixedStream(payloads);
  for (size_t chunk : {size_t(1), size_t(3), size_t(1401), size_t(70000), size_t(1) << 30}) {
    for (size_t bufferSize : {size_t(0), FrameReader::kDefaultBufferSize}) {
      BytesReader in(stream, chunk);
      FrameReader frames(in, bufferSize);
      for (const auto& want : payloads) {
        auto got = frames.next();
        ASSERT_TRUE(got) << chunk << "/" << bufferSize << ": " << got.error().message();
        EXPECT_EQ(Bytes(got->begin(), got->end()), want) << chunk << "/" << bufferSize;
      }
      auto end = frames.next();
      ASSERT_FALSE(end);
      EXPECT_TRUE(errorIs(end.error(), errEof())) << end.error().message();
    }
  }
}

TEST(FrameReader, SmallFramesCostOneReadPerBufferful) {
  BytesWriter out;
  const Bytes datagram(100, 1);
  for (int i = 0; i < 200; ++i) (void)WriteFrame(out, datagram);
  countingReader in(out.data(), size_t(1) << 30);
  FrameReader frames(in);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(frames.next());
  EXPECT_EQ(in.reads, 1);
}

TEST(FrameReader, TellsWhereTheStreamEnded) {
  struct Case {
    const char* name;
    Bytes stream;
    int wholeFrames;  // read before the end
    const Error* want;
  } cases[] = {
      {"before the frame", {}, 0, &errEof()},
      {"after one length byte", {0x00}, 0, &errUnexpectedEof()},
      {"after the length", {0x00, 0x05}, 0, &errUnexpectedEof()},
      {"inside the payload", {0x00, 0x05, 1, 2}, 0, &errUnexpectedEof()},
      {"after a whole frame", {0x00, 0x01, 9}, 1, &errEof()},
      {"inside the second frame", {0x00, 0x01, 9, 0x00}, 1, &errUnexpectedEof()},
  };
  for (const auto& c : cases) {
    BytesReader in(c.stream, 1);
    FrameReader frames(in);
    for (int i = 0; i < c.wholeFrames; ++i) ASSERT_TRUE(frames.next()) << c.name;
    auto got = frames.next();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errorIs(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
}

TEST(FrameReader, PassesOtherReadErrorsThrough) {
  class failing final : public Reader {
   public:
    Result<size_t> read(std::span<uint8_t> buf) override {
      if (first_) {
        first_ = false;
        buf[0] = 0x00;
        return size_t{1};
      }
      return Error("tubería rota");
    }

   private:
    bool first_ = true;
  } in;
  FrameReader frames(in);
  auto got = frames.next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tubería rota");
}

}  // namespace
}  // namespace kavo::proto
