// Feeds arbitrary bodies to the record readers and the server address normaliser, and checks that
// a record read is written and read back unchanged and that a normalised address stays as it is.
#include <cstdlib>

#include "base/text.h"
#include "proto/normserver.h"
#include "proto/records.h"

using namespace kavo;
using namespace kavo::proto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(std::string_view body) {
  auto record = json::decode<T>(body);
  if (!record) return;
  auto back = json::decode<T>(json::encode(*record));
  check(back && *back == *record);
  json::encode(*record, json::Style::indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip<NetMap>(body);
  roundTrip<JoinResponse>(body);
  roundTrip<JoinRequest>(body);
  roundTrip<EndpointsRequest>(body);
  apiErrFromAnswer(500, "Internal Server Error", body);

  if (auto server = normServer(body)) {
    auto again = normServer(*server);
    check(again && *again == *server);
  }
  quote(body);
  trim(body);
  utf8Count(body);
  return 0;
}
