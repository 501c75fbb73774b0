// The Wintun loader and the TUN device over the wintun.dll doubles. The loader loads once per
// process, so each scenario runs in a copy of this executable in a folder of its own (see
// CMakeLists.txt): WintunFull* beside the full double, WintunMissing* beside the double without
// WintunGetRunningDriverVersion, WintunNone* with no wintun.dll at all.

#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/tun.h"
#include "os/windows/wintun_windows.h"
#include "os/winutil.h"
#include "wg/bind.h"

namespace kavo::os {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Searches the error for a WindowsErrno, also inside errors the device has wrapped in text of its
// own; 0 means there is none, so comparing with a non-zero code fails for other kinds of error
// too.
uint32_t errnoOf(const Error& err) {
  const auto* e = errorAs<WindowsErrno>(err);
  return e ? e->code : 0;
}

// The test hooks of the loaded double.
struct FakeWintun {
  // Fn must be the exact pointer type of the export, since the cast below checks nothing.
  template <class Fn>
  static Fn hook(const char* name) {
    // GetModuleHandleW finds a module already in the process and never loads one, so the loader
    // must have run before a hook is used.
    HMODULE m = ::GetModuleHandleW(L"wintun.dll");
    EXPECT_NE(m, nullptr) << "wintun.dll not loaded";
    // The step through void* avoids the warning about converting between unrelated function
    // pointer types.
    auto* p = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  // Names go without the Wintun prefix. The counts run on across the tests of a process, so tests
  // compare with a value taken beforehand.
  static DWORD calls(const char* function) {
    return hook<DWORD (*)(const char*)>("FakeWintunCallCount")(function);
  }
  static void failNext(const char* function, DWORD error) {
    hook<void (*)(const char*, DWORD)>("FakeWintunFailNext")(function, error);
  }
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  static void inject(const Bytes& p) {
    ASSERT_TRUE(hook<BOOL (*)(const uint8_t*, DWORD)>("FakeWintunInject")(p.data(), DWORD(p.size())));
  }
  // Empties the double's list of sent packets, so a second call returns just what was sent since.
  // The buffer exceeds 65535 bytes, the largest packet a session allocates, and a length of 0 ends
  // the loop.
  static std::vector<Bytes> takeSent() {
    std::vector<Bytes> out;
    Bytes buf(70000);
    auto take = hook<DWORD (*)(uint8_t*, DWORD)>("FakeWintunTakeSent");
    while (DWORD n = take(buf.data(), DWORD(buf.size()))) out.emplace_back(buf.begin(), buf.begin() + n);
    return out;
  }
  static void setSendRoom(long n) { hook<void (*)(long)>("FakeWintunSetSendRoom")(n); }
  // Counts packets handed out by the rings and not yet given back: a received one until its
  // release, an allocated one until it is sent.
  static DWORD outstanding() { return hook<DWORD (*)()>("FakeWintunOutstanding")(); }
  struct Last {
    std::wstring name, type;
    bool guidGiven;
    DWORD capacity;
  };
  // The 256 is the size of each text buffer in characters, not bytes. The capacity comes from the
  // latest session start, the rest from the latest adapter creation.
  static Last last() {
    wchar_t name[256], type[256];
    BOOL guid = FALSE;
    DWORD capacity = 0;
    hook<void (*)(wchar_t*, wchar_t*, DWORD, BOOL*, DWORD*)>("FakeWintunLastAdapter")(name, type, 256, &guid,
                                                                                      &capacity);
    return {name, type, guid != FALSE, capacity};
  }
};

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the test
// continues with an empty adapter.
wintun::Adapter mustCreate(std::string_view name = "kavo-test") {
  auto a = wintun::CreateAdapter(name, "WireGuard", nullptr);
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  return a ? std::move(*a) : wintun::Adapter();
}

// ---- Scenario Full: the double with all 13 entry points ----

TEST(WintunFullLoader, CreatesTheAdapterAskedFor) {
  // The ñ is two bytes in UTF-8 but one UTF-16 unit, so widening byte by byte would fail the name
  // comparison below.
  auto adapter = mustCreate("SolvaneVPN ñ");
  EXPECT_NE(adapter.handle(), nullptr);
  const auto last = FakeWintun::last();
  EXPECT_EQ(last.name, L"SolvaneVPN \u00F1");
  EXPECT_EQ(last.type, L"WireGuard");
  EXPECT_FALSE(last.guidGiven);
}

TEST(WintunFullLoader, RefusesTextWithNulBeforeCallingTheLibrary) {
  // Held so that the library is loaded and its call counter can be read.
  auto keep = mustCreate();
  const DWORD before = FakeWintun::calls("CreateAdapter");
  using namespace std::string_view_literals;
  // The sv suffix keeps the whole length, 3 for the first name; a plain C string would end at the
  // NUL and the case would test nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\0b"sv, "WireGuard"sv},
      {"ok"sv, "Wire\0Guard"sv},
  };
  for (const auto& [name, type] : cases) {
    auto got = wintun::CreateAdapter(name, type, nullptr);
    ASSERT_FALSE(got);
    // The number comes from the wrapper itself, as the unchanged call count below proves.
    EXPECT_EQ(errnoOf(got.error()), 87u);
  }
  EXPECT_EQ(FakeWintun::calls("CreateAdapter"), before);
}

// Without the mapping, a failure that left a last error of 0 would give errnoOf 0, the same as an
// error with no Windows number at all.
TEST(WintunFullLoader, PassesErrorNumbersThroughAndMapsZeroTo31) {
  auto adapter = mustCreate();
  auto session = adapter.StartSession(0x20000);
  ASSERT_TRUE(session);
  using Call = std::function<Error()>;
  // Each lambda takes error() without looking at the result first, so the failure must be armed
  // before it is called.
  const std::pair<const char*, Call> calls[] = {
      {"CreateAdapter", [] { return wintun::CreateAdapter("x", "WireGuard", nullptr).error(); }},
      {"StartSession", [&] { return adapter.StartSession(0x20000).error(); }},
      {"ReceivePacket", [&] { return session->ReceivePacket().error(); }},
      {"AllocateSendPacket", [&] { return session->AllocateSendPacket(100).error(); }},
  };
  for (const auto& [function, call] : calls) {
    for (DWORD code : {0u, 13u, 38u, 111u, 259u, 1168u}) {
      FakeWintun::failNext(function, code);
      EXPECT_EQ(errnoOf(call()), code == 0 ? 31u : code) << function << " " << code;
    }
  }
  // Sessions are ended by hand, and before the adapter, which closes itself at the end of the
  // scope.
  wintun::EndSession(*session);
}

TEST(WintunFullLoader, ChecksTheRingCapacityBeforeCallingTheLibrary) {
  auto adapter = mustCreate();
  // The accepted values are powers of two from 0x20000 to 0x4000000. 0x10000 and 0x8000000 lie one
  // doubling outside, 3 << 20 is in range but no power of two, and 0x20001 is one past the
  // minimum.
  struct Case {
    uint32_t capacity;
    bool ok;
  } cases[] = {
      {0x20000, true},    {0x800000, true}, {0x4000000, true}, {0x10000, false},    {3u << 20, false},
      {0x8000000, false}, {0, false},       {0x20001, false},  {0x80000000, false},
  };
  for (const auto& c : cases) {
    const DWORD before = FakeWintun::calls("StartSession");
    auto session = adapter.StartSession(c.capacity);
    EXPECT_EQ(bool(session), c.ok) << std::hex << c.capacity;
    // The difference separates a refusal by the wrapper (0 calls) from one by the library (1
    // call).
    EXPECT_EQ(FakeWintun::calls("StartSession") - before, c.ok ? 1u : 0u) << std::hex << c.capacity;
    if (session) {
      EXPECT_EQ(FakeWintun::last().capacity, c.capacity);
      wintun::EndSession(*session);
    } else {
      EXPECT_EQ(session.error().message(), "wintun: capacidad de anillo no válida");
    }
  }
}

TEST(WintunFullLoader, ChecksTheSendSizeBeforeCallingTheLibrary) {
  auto adapter = mustCreate();
  auto session = adapter.StartSession(0x20000);
  ASSERT_TRUE(session);
  // The size is a signed int, so negative values can arrive; 65536 is the first one too large, and
  // 65535 below must still pass.
  for (int size : {0, -1, 65536, 1 << 30}) {
    const DWORD before = FakeWintun::calls("AllocateSendPacket");
    auto got = session->AllocateSendPacket(size);
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(errnoOf(got.error()), 87u) << size;
    EXPECT_EQ(FakeWintun::calls("AllocateSendPacket"), before) << size;
  }
  for (int size : {1, 1380, 65535}) {
    auto got = session->AllocateSendPacket(size);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size_t(size));
    std::memset(got->data(), 0xAB, got->size());  // writable, all of it
    wintun::SendPacket(*session, got->data());
  }
  // Also drains the list, so these three packets cannot turn up in a later test.
  EXPECT_EQ(FakeWintun::takeSent().size(), 3u);
  wintun::EndSession(*session);
}

TEST(WintunFullLoader, ReceivesAViewIntoTheRing) {
  auto adapter = mustCreate();
  auto session = adapter.StartSession(0x20000);
  ASSERT_TRUE(session);
  // An empty ring is reported as an error, 259, which the device's Read takes as the signal to
  // wait.
  auto empty = session->ReceivePacket();
  ASSERT_FALSE(empty);
  EXPECT_EQ(errnoOf(empty.error()), 259u);
  FakeWintun::inject({0x45, 1, 2, 3});
  auto got = session->ReceivePacket();
  ASSERT_TRUE(got);
  // Copied out before the release, because the view points into the ring and is no longer ours
  // afterwards.
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{0x45, 1, 2, 3}));
  EXPECT_EQ(FakeWintun::outstanding(), 1u);
  wintun::ReleaseReceivePacket(*session, got->data());
  EXPECT_EQ(FakeWintun::outstanding(), 0u);
  wintun::EndSession(*session);
}

TEST(WintunFullLoader, ClosesAnAdapterOnce) {
  const DWORD before = FakeWintun::calls("CloseAdapter");
  {
    auto adapter = mustCreate();
    adapter.Close();
    EXPECT_EQ(adapter.handle(), nullptr);
    adapter.Close();
    wintun::Adapter moved = std::move(adapter);  // a moved-from and a closed adapter close nothing
    wintun::Adapter none;
    none.Close();
  }
  // Read after the block ends, so the destructors of all three adapters are included and the total
  // is still 1.
  EXPECT_EQ(FakeWintun::calls("CloseAdapter") - before, 1u);
  { auto dropped = mustCreate(); }  // and one going out of scope closes itself
  EXPECT_EQ(FakeWintun::calls("CloseAdapter") - before, 2u);
}

TEST(WintunFullLoader, SearchesTheSystemThenBesideTheExecutable) {
  struct Call {
    std::wstring file;
    DWORD flags;
  };
  // An arbitrary value that is compared and never used as a module.
  const HMODULE fakeModule = reinterpret_cast<HMODULE>(0x1000);
  struct Case {
    const char* name;
    int succeedAt;  // which call succeeds: 1, 2 or 0 for none
    // An empty path leaves no folder to try, so the search ends after one call.
    std::wstring exe;
    std::vector<Call> want;
    // The nth failing call sets 1000 + n, so the value shows whose error is kept: 1002 is the
    // second attempt's, 1001 the first's when there was no second.
    DWORD wantError;
  } cases[] = {
      {"found by the search flags", 1, L"C:\\apps\\kavo.exe", {{L"wintun.dll", 0xA00}}, 0},
      {"search flags refused",
       2,
       L"C:\\apps\\kavo.exe",
       {{L"wintun.dll", 0xA00}, {L"C:\\apps\\wintun.dll", 8}},
       0},
      {"nowhere", 0, L"C:\\apps\\kavo.exe", {{L"wintun.dll", 0xA00}, {L"C:\\apps\\wintun.dll", 8}}, 1002},
      {"executable path unknown", 0, L"", {{L"wintun.dll", 0xA00}}, 1001},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    DWORD lastError = 0;
    HMODULE got = wintun::detail::findLibrary(
        [&](const wchar_t* file, DWORD flags) -> HMODULE {
          calls.push_back({file, flags});
          if (int(calls.size()) == c.succeedAt) return fakeModule;
          ::SetLastError(1000 + DWORD(calls.size()));
          return nullptr;
        },
        c.exe, &lastError);
    EXPECT_EQ(got, c.succeedAt ? fakeModule : nullptr) << c.name;
    // Must be fatal: the loop below indexes both lists with the same i.
    ASSERT_EQ(calls.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].file, c.want[i].file) << c.name;
      EXPECT_EQ(calls[i].flags, c.want[i].flags) << c.name;
    }
    if (!got) {
      EXPECT_EQ(lastError, c.wantError) << c.name;
    }
  }
}

// ---- Scenario Full: the TUN device ----

// An IPv4 packet of `size` bytes whose bytes after the version byte count from `seed`.
Bytes packet(size_t size, uint8_t seed) {
  // The size must be at least 1, as the version byte is written unconditionally.
  Bytes p(size);
  p[0] = 0x45;
  // The count wraps at 256: with seed 2, byte 253 is 255 and byte 254 is 0. A packet of one byte
  // carries no trace of its seed.
  for (size_t i = 1; i < size; ++i) p[i] = uint8_t(seed + i);
  return p;
}

class WintunFullTun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tun = createTun("SolvaneVPN", 1380);
    // A fatal failure here skips the test body but not TearDown, which therefore checks tun_
    // before closing it.
    ASSERT_TRUE(tun) << tun.error().message();
    tun_ = std::move(*tun);
    // The room is state of the double that outlives a device. A limit left by one test would make
    // a later one lose packets silently, since a full ring is no error.
    FakeWintun::setSendRoom(-1);
  }
  void TearDown() override {
    // Harmless after a test that closed the device itself: a second Close returns at once.
    if (tun_) (void)tun_->Close();
    EXPECT_EQ(FakeWintun::outstanding(), 0u) << "every packet released or sent";
  }

  // Reads with `count` buffers of MTU + offset bytes.
  Result<std::vector<Bytes>> read(size_t count, size_t offset = 16) {
    std::vector<Bytes> storage(count, Bytes(1380 + offset));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(count);
    // Read puts each packet behind `offset` bytes of its buffer and sets sizes for the first n
    // alone, so the rest must not be looked at.
    auto n = tun_->Read(bufs, sizes, offset);
    if (!n) return n.error();
    std::vector<Bytes> out;
    for (size_t i = 0; i < *n; ++i)
      out.emplace_back(storage[i].begin() + offset, storage[i].begin() + offset + sizes[i]);
    return out;
  }
  Result<void> write(const std::vector<Bytes>& packets) {
    // The spans point into `packets`, which is enough because Write copies each one into the ring
    // before it returns.
    std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
    return tun_->Write(spans);
  }

  std::unique_ptr<wg::Tun> tun_;
};

TEST_F(WintunFullTun, IsAWireGuardAdapterWithAnEightMebibyteSession) {
  const auto last = FakeWintun::last();
  EXPECT_EQ(last.name, L"SolvaneVPN");
  EXPECT_EQ(last.type, L"WireGuard");
  EXPECT_FALSE(last.guidGiven);
  EXPECT_EQ(last.capacity, 0x800000u);
  EXPECT_EQ(*tun_->Name(), "SolvaneVPN");
  EXPECT_EQ(*tun_->MTU(), 1380);
  EXPECT_GT(tun_->BatchSize(), 1u);
}

TEST_F(WintunFullTun, ReadWaitsForPacketsAndReturnsWhatIsQueued) {
  auto reading = std::async(std::launch::async, [&] { return read(8); });
  // With nothing injected, Read finds the ring empty with no packet in hand and blocks on the read
  // event.
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout) << "Read must wait on an empty ring";
  const std::vector<Bytes> sent{packet(60, 1), packet(1380, 2), packet(1, 3)};
  for (const auto& p : sent) {
    FakeWintun::inject(p);
  }
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_TRUE(got) << got.error().message();
  // The first wake may come before the last packets are queued; the rest follow on the next read.
  std::vector<Bytes> all = *got;
  // This cannot spin: read blocks until it has at least one packet.
  while (all.size() < sent.size()) {
    auto more = read(8);
    ASSERT_TRUE(more);
    all.insert(all.end(), more->begin(), more->end());
  }
  EXPECT_EQ(all, sent);
}

TEST_F(WintunFullTun, ReadFillsABatchAndDropsWhatCannotFit) {
  for (uint8_t i = 0; i < 5; ++i) {
    FakeWintun::inject(packet(100, i));
  }
  // That is 1397 bytes, while a buffer of 1396 with an offset of 16 leaves room for 1380.
  FakeWintun::inject(packet(1381 + 16, 9));  // larger than the device's buffer
  FakeWintun::inject(packet(40, 7));
  // Stops when its three buffers are full and leaves the other packets in the ring.
  auto first = read(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<Bytes>{packet(100, 0), packet(100, 1), packet(100, 2)}));
  // Takes seeds 3 and 4, releases the oversized packet without using up a buffer, takes the
  // 40-byte one and then finds the ring empty. Holding three packets, it returns them instead of
  // waiting for eight.
  auto rest = read(8);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::vector<Bytes>{packet(100, 3), packet(100, 4), packet(40, 7)}));
}

TEST_F(WintunFullTun, WritesEachPacketOnceInOrderAndDropsOnAFullRing) {
  ASSERT_TRUE(write({packet(20, 1), packet(1380, 2)}));
  EXPECT_EQ(FakeWintun::takeSent(), (std::vector<Bytes>{packet(20, 1), packet(1380, 2)}));

  // One packet fits; for the other two the allocation reports 111, and Write skips each and
  // carries on to the end.
  FakeWintun::setSendRoom(1);
  ASSERT_TRUE(write({packet(30, 3), packet(30, 4), packet(30, 5)})) << "a full ring is no error";
  EXPECT_EQ(FakeWintun::takeSent(), (std::vector<Bytes>{packet(30, 3)}));
}

TEST_F(WintunFullTun, TellsClosingAndCorruptRingsApart) {
  FakeWintun::failNext("ReceivePacket", 13);
  auto corrupt = read(1);
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(errorIs(corrupt.error(), wg::errClosed));
  // The device wraps this error in a message, yet the number must still be found inside it.
  EXPECT_EQ(errnoOf(corrupt.error()), 13u);

  // The session ending by itself reads as closed although nobody called Close. The device does not
  // mark itself closed, so the writes below still reach the library.
  FakeWintun::failNext("ReceivePacket", 38);
  auto ending = read(1);
  ASSERT_FALSE(ending);
  EXPECT_TRUE(errorIs(ending.error(), wg::errClosed));

  FakeWintun::failNext("AllocateSendPacket", 38);
  auto sendEnding = write({packet(20, 1)});
  ASSERT_FALSE(sendEnding);
  EXPECT_TRUE(errorIs(sendEnding.error(), wg::errClosed));

  FakeWintun::failNext("AllocateSendPacket", 5);
  auto denied = write({packet(20, 1)});
  ASSERT_FALSE(denied);
  EXPECT_EQ(errnoOf(denied.error()), 5u);
}

TEST_F(WintunFullTun, CloseWakesABlockedReadAndEndsTheSessionOnce) {
  const DWORD endsBefore = FakeWintun::calls("EndSession"), closesBefore = FakeWintun::calls("CloseAdapter");
  auto reading = std::async(std::launch::async, [&] { return read(1); });
  // Gives the reader time to block. If it is slower, the outcome is the same: it sees the closed
  // flag, or the close event, which stays set.
  std::this_thread::sleep_for(50ms);
  // Close sets the event before it asks for the exclusive lock. The reader holds the shared lock
  // while it waits, so the reverse order would deadlock.
  ASSERT_TRUE(tun_->Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "Close must wake the reader";
  auto got = reading.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), wg::errClosed));
  ASSERT_TRUE(tun_->Close());
  // Both check the closed flag under the lock before touching the session, which no longer exists.
  EXPECT_TRUE(errorIs(write({packet(20, 1)}).error(), wg::errClosed));
  EXPECT_TRUE(errorIs(read(1).error(), wg::errClosed));
  EXPECT_EQ(FakeWintun::calls("EndSession") - endsBefore, 1u);
  EXPECT_EQ(FakeWintun::calls("CloseAdapter") - closesBefore, 1u);
}

TEST_F(WintunFullTun, ReadsAndWritesFromSeveralThreadsAtOnce) {
  constexpr int kPerWriter = 200;
  std::vector<std::thread> writers;
  for (uint8_t w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(write({packet(64, w)}));
    });
  auto reader = std::async(std::launch::async, [&] {
    size_t got = 0;
    // Exactly 100 packets are injected, so the loop must end at 100; one more read would block. An
    // error ends it early with a smaller count, which fails the check below.
    while (got < 100) {
      auto r = read(8);
      if (!r) return got;
      got += r->size();
    }
    return got;
  });
  for (int i = 0; i < 100; ++i) {
    FakeWintun::inject(packet(64, 9));
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(reader.get(), 100u);
  // Joining the writers first makes the total final: 3 x 200 = 600. Their order is left open, so
  // just the number is compared.
  EXPECT_EQ(FakeWintun::takeSent().size(), 3u * kPerWriter);
}

// The double answers pings in echo mode, which is what lets a whole node run over it.
TEST(WintunFullEcho, AnswersAnIcmpEchoRequest) {
  ::SetEnvironmentVariableW(L"KAVO_FAKE_WINTUN_MODE", L"echo");
  // The mode is set around this call alone, so that devices created later do not echo.
  auto tun = createTun("echo", 1380);
  ::SetEnvironmentVariableW(L"KAVO_FAKE_WINTUN_MODE", nullptr);
  ASSERT_TRUE(tun);
  // 10.77.0.2 -> 10.77.0.1, echo request id 1 seq 1, payload "hola", checksums valid.
  const Bytes request{0x45, 0,  0, 32, 0, 1, 0,    0,    64, 1, 0x66, 0x40, 10,  77,  0,   2,
                      10,   77, 0, 1,  8, 0, 0x23, 0x2d, 0,  1, 0,    1,    'h', 'o', 'l', 'a'};
  const std::span<const uint8_t> one[] = {request};
  ASSERT_TRUE((*tun)->Write(one));
  Bytes buf(1500);
  const std::span<uint8_t> bufs[] = {buf};
  size_t size = 0;
  auto n = (*tun)->Read(bufs, std::span(&size, 1), 0);
  ASSERT_TRUE(n);
  const Bytes reply(buf.begin(), buf.begin() + size);
  // The addresses are swapped and type 8 becomes 0. The swap leaves the IP checksum as it was,
  // while the ICMP one grows by 0x0800, from 0x232d to 0x2b2d.
  const Bytes want{0x45, 0,  0, 32, 0, 1, 0,    0,    64, 1, 0x66, 0x40, 10,  77,  0,   1,
                   10,   77, 0, 2,  0, 0, 0x2b, 0x2d, 0,  1, 0,    1,    'h', 'o', 'l', 'a'};
  EXPECT_EQ(reply, want);
  (void)(*tun)->Close();
}

// ---- Scenario Missing: the double without WintunGetRunningDriverVersion ----

TEST(WintunMissing, NamesTheMissingExportEveryTime) {
  // Creating an adapter does not need the missing function, but the load fails as a whole if one
  // export is absent.
  auto first = wintun::CreateAdapter("SolvaneVPN", "WireGuard", nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "wintun.dll: falta WintunGetRunningDriverVersion: " +
                                         windowsError(ERROR_PROC_NOT_FOUND).message());
  auto second = wintun::CreateAdapter("SolvaneVPN", "WireGuard", nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errorIs(second.error(), first.error())) << "the stored load error, not a second attempt";
}

// ---- Scenario None: no wintun.dll anywhere ----

TEST(WintunNone, FailsToLoadAndNeverLooksAgain) {
  namespace fs = std::filesystem;
  const fs::path here = fs::path(*executablePath()).parent_path();
  const fs::path dll = here / "wintun.dll";
  // Silent when there is no such file. It must be gone for the first attempt to fail and for the
  // copy below, which throws if the target exists.
  fs::remove(dll);  // a previous run may have left it

  auto first = wintun::CreateAdapter("SolvaneVPN", "WireGuard", nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no se pudo cargar wintun.dll (debe estar junto al ejecutable): " +
                                         windowsError(ERROR_MOD_NOT_FOUND).message());

  // Putting the library in place now changes nothing for this process.
  fs::copy_file(here.parent_path() / "wintun-full" / "wintun.dll", dll);
  auto second = wintun::CreateAdapter("SolvaneVPN", "WireGuard", nullptr);
  // Removed before the assertions, so that a failing one does not leave the library behind.
  fs::remove(dll);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errorIs(second.error(), first.error()));
  // Confirms that the second call did not load the file while it was there.
  EXPECT_EQ(::GetModuleHandleW(L"wintun.dll"), nullptr);
}

}  // namespace
}  // namespace kavo::os
