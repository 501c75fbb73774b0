#include "proto/normserver.h"

#include <gtest/gtest.h>

namespace kavo::proto {
namespace {

TEST(NormServer, NormalisesWhatUsersType) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  coord.example:8443/base/  ", "https://coord.example:8443/base"},
      {"HTTP://h/", "http://h"},
      {"HtTpS://Host.Example/A/b//", "https://Host.Example/A/b"},  // only the scheme is lowered
      {"https://h//", "https://h"},
      {"10.0.0.1", "https://10.0.0.1"},
      {"https://user:secreto@h:1/p?q=1#frag", "https://h:1/p"},  // credentials never kept
      {"h/p?x=1/", "https://h/p"},
      {"h#a/b", "https://h"},
      {"[::1]:8080", "https://[::1]:8080"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]"},
      {"https://h/a%20b/", "https://h/a%20b"},
      {"h:", "https://h:"},  // an empty port is still a valid URL
      {"https://ñandú.example/x", "https://ñandú.example/x"},
      // Blanks in front of a dropped query or fragment go with it.
      {"h/x ?", "https://h/x"},
      {"h/x\t#frag", "https://h/x"},
      {"https://h/p/\u00A0?q=a b", "https://h/p"},
  };
  for (const auto& c : cases) {
    auto got = normServer(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    auto again = normServer(*got);  // what is stored is read again at every start
    ASSERT_TRUE(again) << *got;
    EXPECT_EQ(*again, *got) << c.in;
  }
}

TEST(NormServer, RejectsWhatIsNotAServerAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "indica la dirección del servidor"},
      {"   ", "indica la dirección del servidor"},
      {"\t\n", "indica la dirección del servidor"},
      {"ftp://h", "dirección de servidor no válida"},
      {"https://", "dirección de servidor no válida"},
      {"https:///path", "dirección de servidor no válida"},
      {"://h", "dirección de servidor no válida"},
      {"1http://h", "dirección de servidor no válida"},
      {"https:h://x", "dirección de servidor no válida"},
      {"https://:8080", "dirección de servidor no válida"},
      {"h:80x", "dirección de servidor no válida"},
      {"https:h", "dirección de servidor no válida"},  // becomes https://https:h, a bad port
      {"exa mple.com", "dirección de servidor no válida"},
      {"h\x01x", "dirección de servidor no válida"},
      {"https://h/a%zz", "dirección de servidor no válida"},
      {"https://h\\x", "dirección de servidor no válida"},
      {"https://[::1", "dirección de servidor no válida"},
      {"https://[::1]x", "dirección de servidor no válida"},
      {"https://[zz]", "dirección de servidor no válida"},
      {"https://[]", "dirección de servidor no válida"},
      {"https://a b@h", "dirección de servidor no válida"},
      // A blank or control character that would stay in the address.
      {"h/a b", "dirección de servidor no válida"},
      {"https:// h", "dirección de servidor no válida"},
      {"h/a\u00A0b", "dirección de servidor no válida"},
      {"h/a\u3000b", "dirección de servidor no válida"},
      {"h/a\u0085b", "dirección de servidor no válida"},
      {"h/a\tb", "dirección de servidor no válida"},
      {"h/\x7F", "dirección de servidor no válida"},
  };
  for (const auto& c : cases) {
    auto got = normServer(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kavo::proto
