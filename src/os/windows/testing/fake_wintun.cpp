// A stand-in for wintun.dll: the library's 13 entry points over an in-memory adapter, plus hooks
// for tests. Built twice: with all exports, and without WintunGetRunningDriverVersion
// (FAKE_WINTUN_NO_DRIVER_VERSION) to check that the loader insists on every export.
//
// Packets the program sends (AllocateSendPacket + SendPacket) are queued for FakeWintunTakeSent;
// packets given to FakeWintunInject come out of ReceivePacket. The environment variable
// KAVO_FAKE_WINTUN_MODE, read when a session starts, lets a whole program run over it:
//   loop  every packet sent comes back out of ReceivePacket;
//   echo  an ICMPv4 echo request gets its echo reply back, as a real host would answer a ping.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD kNoMoreItems = 259, kHandleEof = 38, kBufferOverflow = 111, kInvalidParameter = 87;
constexpr size_t kMaxQueued = 4096;  // an unread queue drops its oldest packet past this

using Packet = std::vector<BYTE>;

struct FakeAdapter {
  std::wstring name, type;
};

struct FakeSession {
  HANDLE readEvent = nullptr;  // manual reset: set while packets wait to be received
  std::deque<Packet*> toReceive;
  std::string mode;
  bool ended = false;
};

std::mutex mu;  // guards everything below
std::map<std::string, DWORD> calls;
std::map<std::string, DWORD> failNext;  // function -> last error of its next, failing, call
FakeSession* current = nullptr;
std::deque<Packet> sent;
// Packets handed out by address: received but not released, allocated but not sent.
std::map<const BYTE*, std::unique_ptr<Packet>> outstanding;
long sendRoom = -1;  // allocations left before the ring is "full"; -1: no limit
FakeAdapter lastAdapter;
bool lastGuidGiven = false;
DWORD lastCapacity = 0;

// Counts the call; true (with the last error set) when the test asked this call to fail.
bool injectedFailure(const char* function) {
  ++calls[function];
  auto it = failNext.find(function);
  if (it == failNext.end()) return false;
  ::SetLastError(it->second);
  failNext.erase(it);
  return true;
}

void queueForReceive(FakeSession& s, Packet packet) {
  if (s.toReceive.size() >= kMaxQueued) {
    delete s.toReceive.front();
    s.toReceive.pop_front();
  }
  s.toReceive.push_back(new Packet(std::move(packet)));
  ::SetEvent(s.readEvent);
}

// Keeps the packet alive until it is released or sent; returns the address the program sees.
BYTE* handOut(std::unique_ptr<Packet> p) {
  p->reserve(p->size() + 1);  // never a null data() for an empty packet
  BYTE* data = p->data();
  outstanding[data] = std::move(p);
  return data;
}

uint16_t checksum(const BYTE* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

void putChecksum(BYTE* at, uint16_t value) {
  at[0] = BYTE(value >> 8);
  at[1] = BYTE(value);
}

// The echo reply to an ICMPv4 echo request, or an empty packet for anything else.
Packet echoReply(const Packet& in) {
  if (in.size() < 20 || (in[0] >> 4) != 4) return {};
  const size_t ihl = size_t(in[0] & 0x0F) * 4;
  if (ihl < 20 || in.size() < ihl + 8 || in[9] != 1 || in[ihl] != 8) return {};
  Packet out = in;
  std::memcpy(&out[12], &in[16], 4);  // swap source and destination
  std::memcpy(&out[16], &in[12], 4);
  out[8] = 64;  // TTL
  putChecksum(&out[10], 0);
  putChecksum(&out[10], checksum(out.data(), ihl));
  out[ihl] = 0;  // echo reply
  putChecksum(&out[ihl + 2], 0);
  putChecksum(&out[ihl + 2], checksum(&out[ihl], out.size() - ihl));
  return out;
}

}  // namespace

FAKE_EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType,
                                             const GUID* guid) {
  std::lock_guard lock(mu);
  if (injectedFailure("CreateAdapter")) return nullptr;
  if (!name || !tunnelType) {
    ::SetLastError(kInvalidParameter);
    return nullptr;
  }
  lastAdapter = {name, tunnelType};
  lastGuidGiven = guid != nullptr;
  return new FakeAdapter(lastAdapter);
}

FAKE_EXPORT void* WINAPI WintunOpenAdapter(const wchar_t*) {
  std::lock_guard lock(mu);
  ++calls["OpenAdapter"];
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

FAKE_EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  std::lock_guard lock(mu);
  ++calls["CloseAdapter"];
  delete static_cast<FakeAdapter*>(adapter);
}

FAKE_EXPORT BOOL WINAPI WintunDeleteDriver() {
  std::lock_guard lock(mu);
  ++calls["DeleteDriver"];
  return TRUE;
}

FAKE_EXPORT void WINAPI WintunGetAdapterLUID(void*, void* luid) {
  std::lock_guard lock(mu);
  ++calls["GetAdapterLUID"];
  if (luid) std::memset(luid, 0, 8);
}

#ifndef FAKE_WINTUN_NO_DRIVER_VERSION
FAKE_EXPORT DWORD WINAPI WintunGetRunningDriverVersion() {
  std::lock_guard lock(mu);
  ++calls["GetRunningDriverVersion"];
  return 0x000E0000;
}
#endif

FAKE_EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  std::lock_guard lock(mu);
  if (injectedFailure("StartSession")) return nullptr;
  if (!adapter) {
    ::SetLastError(kInvalidParameter);
    return nullptr;
  }
  lastCapacity = capacity;
  auto* s = new FakeSession;
  s->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char mode[16] = {};
  if (::GetEnvironmentVariableA("KAVO_FAKE_WINTUN_MODE", mode, sizeof mode) < sizeof mode) s->mode = mode;
  current = s;
  return s;
}

FAKE_EXPORT void WINAPI WintunEndSession(void* session) {
  std::lock_guard lock(mu);
  ++calls["EndSession"];
  auto* s = static_cast<FakeSession*>(session);
  for (Packet* p : s->toReceive) delete p;
  ::CloseHandle(s->readEvent);
  if (current == s) current = nullptr;
  delete s;
}

FAKE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  std::lock_guard lock(mu);
  ++calls["GetReadWaitEvent"];
  return static_cast<FakeSession*>(session)->readEvent;
}

FAKE_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  std::lock_guard lock(mu);
  if (injectedFailure("ReceivePacket")) return nullptr;
  auto* s = static_cast<FakeSession*>(session);
  if (s->toReceive.empty()) {
    ::ResetEvent(s->readEvent);  // under the lock, so a packet queued now sets it again
    ::SetLastError(kNoMoreItems);
    return nullptr;
  }
  std::unique_ptr<Packet> p(s->toReceive.front());
  s->toReceive.pop_front();
  *size = DWORD(p->size());
  return handOut(std::move(p));
}

FAKE_EXPORT void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  std::lock_guard lock(mu);
  ++calls["ReleaseReceivePacket"];
  outstanding.erase(packet);
}

FAKE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  std::lock_guard lock(mu);
  if (injectedFailure("AllocateSendPacket")) return nullptr;
  if (sendRoom == 0) {
    ::SetLastError(kBufferOverflow);
    return nullptr;
  }
  if (sendRoom > 0) --sendRoom;
  return handOut(std::make_unique<Packet>(size));
}

FAKE_EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  ++calls["SendPacket"];
  auto it = outstanding.find(packet);
  if (it == outstanding.end()) return;
  Packet p = std::move(*it->second);
  outstanding.erase(it);
  auto* s = static_cast<FakeSession*>(session);
  if (s->mode == "loop") {
    queueForReceive(*s, std::move(p));
  } else if (Packet reply = echoReply(p); s->mode == "echo" && !reply.empty()) {
    queueForReceive(*s, std::move(reply));
  } else {
    if (sent.size() >= kMaxQueued) sent.pop_front();
    sent.push_back(std::move(p));
  }
}

// ---- Hooks for tests (not part of the library) ----

// The next call of `function` ("CreateAdapter", "StartSession", "ReceivePacket",
// "AllocateSendPacket") fails with `error` as its last error (0 is allowed).
FAKE_EXPORT void FakeWintunFailNext(const char* function, DWORD error) {
  std::lock_guard lock(mu);
  failNext[function] = error;
}

// How often `function` (the name without "Wintun") was called.
FAKE_EXPORT DWORD FakeWintunCallCount(const char* function) {
  std::lock_guard lock(mu);
  return calls[function];
}

// Queues a packet for the current session to receive; FALSE without a session.
FAKE_EXPORT BOOL FakeWintunInject(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  if (!current) return FALSE;
  queueForReceive(*current, Packet(packet, packet + size));
  return TRUE;
}

// Takes the oldest sent packet: copies up to `capacity` bytes and returns its size, or 0.
FAKE_EXPORT DWORD FakeWintunTakeSent(BYTE* buf, DWORD capacity) {
  std::lock_guard lock(mu);
  if (sent.empty()) return 0;
  const Packet p = std::move(sent.front());
  sent.pop_front();
  std::memcpy(buf, p.data(), p.size() < capacity ? p.size() : capacity);
  return DWORD(p.size());
}

// Lets `count` more send packets be allocated before the send ring reports full; -1: no limit.
FAKE_EXPORT void FakeWintunSetSendRoom(long count) {
  std::lock_guard lock(mu);
  sendRoom = count;
}

// Packets received but not released, or allocated but not sent.
FAKE_EXPORT DWORD FakeWintunOutstanding() {
  std::lock_guard lock(mu);
  return DWORD(outstanding.size());
}

// The name and tunnel type of the last adapter created, whether a GUID was asked for, and the
// capacity of the last session.
FAKE_EXPORT void FakeWintunLastAdapter(wchar_t* name, wchar_t* type, DWORD capacity, BOOL* guidGiven,
                                       DWORD* ringCapacity) {
  std::lock_guard lock(mu);
  lstrcpynW(name, lastAdapter.name.c_str(), int(capacity));
  lstrcpynW(type, lastAdapter.type.c_str(), int(capacity));
  *guidGiven = lastGuidGiven;
  *ringCapacity = lastCapacity;
}
