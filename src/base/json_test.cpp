#include "base/json.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kavo {
namespace {

struct Inner {
  int64_t N = 0;

  template <class F>
  void fields(F& f) {
    f("n", N);
  }
  bool operator==(const Inner&) const = default;
};

// Keys deliberately out of alphabetical order, to see that field order is kept.
struct Sample {
  std::string Name;
  uint32_t ID = 0;
  bool On = false;
  int Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  Inner In;
  std::vector<Inner> List;
  std::string Note;
  bool Flag = false;
  int64_t Big = 0;
  std::vector<std::string> Extra;
  json::Value Raw;

  template <class F>
  void fields(F& f) {
    f("name", Name);
    f("id", ID);
    f("on", On);
    f("count", Count);
    f("ratio", Ratio);
    f("tags", Tags);
    f("in", In);
    f("list", List);
    f("note", Note, json::omitEmpty);
    f("flag", Flag, json::omitEmpty);
    f("big", Big, json::omitEmpty);
    f("extra", Extra, json::omitEmpty);
    f("raw", Raw, json::omitEmpty);
  }
  bool operator==(const Sample&) const = default;
};

TEST(JsonEncode, KeepsFieldOrderAndOmitsOnlyMarkedEmptyFields) {
  EXPECT_EQ(json::encode(Sample{}),
            R"({"name":"","id":0,"on":false,"count":0,"ratio":0.0,"tags":[],"in":{"n":0},"list":[]})");

  Sample full;
  full.Name = "a";
  full.Note = "n";
  full.Flag = true;
  full.Big = -1;
  full.Extra = {"x"};
  full.Raw = json::Value{{"z", 1}, {"a", 2}};
  EXPECT_EQ(json::encode(full),
            R"({"name":"a","id":0,"on":false,"count":0,"ratio":0.0,"tags":[],"in":{"n":0},"list":[],)"
            R"("note":"n","flag":true,"big":-1,"extra":["x"],"raw":{"z":1,"a":2}})");
}

TEST(JsonEncode, EscapesForEmbeddingAndNeverThrowsOnBadText) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"línea\n\"x\"\\\x01", R"("línea\n\"x\"\\\u0001")"},
      {"ok\xff", "\"ok\uFFFD\""},
      {"\xc3", "\"\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(json::Value(c.text)), c.want) << quote(c.text);
}

TEST(JsonEncode, IndentsByTwoBlanks) {
  Sample s;
  s.Tags = {"a"};
  s.List = {Inner{1}};
  EXPECT_EQ(json::encode(s, json::Style::indented), R"({
  "name": "",
  "id": 0,
  "on": false,
  "count": 0,
  "ratio": 0.0,
  "tags": [
    "a"
  ],
  "in": {
    "n": 0
  },
  "list": [
    {
      "n": 1
    }
  ]
})");
}

TEST(JsonDecode, RoundTripsARecord) {
  Sample s;
  s.Name = "<nodo ñ>";
  s.ID = 4294967295u;
  s.On = true;
  s.Count = -7;
  s.Ratio = 2.5;
  s.Tags = {"a", ""};
  s.In.N = INT64_MIN;
  s.List = {Inner{1}, Inner{2}};
  s.Note = "n";
  s.Raw = json::Value{{"k", json::Value::array({1, "x"})}};
  auto back = json::decode<Sample>(json::encode(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(JsonDecode, MatchesKeysWithoutCasePreferringTheExactOne) {
  auto got = json::decode<Sample>(R"({"NAME":"folded","Id":3,"ON":true,"In":{"N":4},"unknown":[1,{"x":2}]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "folded");
  EXPECT_EQ(got->ID, 3u);
  EXPECT_TRUE(got->On);
  EXPECT_EQ(got->In.N, 4);

  for (const char* body : {R"({"NAME":"folded","name":"exact"})", R"({"name":"exact","NAME":"folded"})"}) {
    auto both = json::decode<Sample>(body);
    ASSERT_TRUE(both) << body;
    EXPECT_EQ(both->Name, "exact") << body;
  }
}

TEST(JsonDecode, MissingKeysAndNullKeepWhatTheRecordHeld) {
  Sample s;
  s.Name = "kept";
  s.Count = 9;
  s.Tags = {"old"};
  ASSERT_TRUE(json::decodeInto(R"({"name":null,"id":5,"tags":null})", s));
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Count, 9);
  EXPECT_EQ(s.ID, 5u);
  EXPECT_TRUE(s.Tags.empty());  // null empties a list
  ASSERT_TRUE(json::decodeInto("null", s));
  EXPECT_EQ(s.Name, "kept");
}

TEST(JsonDecode, ReadsOnlyTheFirstValue) {
  for (const char* body :
       {R"({"name":"a"} trailing bytes)", R"({"name":"a"}{"name":"b"})", " \n{\"name\":\"a\"}\n"}) {
    auto got = json::decode<Sample>(body);
    ASSERT_TRUE(got) << body << ": " << got.error().message();
    EXPECT_EQ(got->Name, "a") << body;
  }
}

TEST(JsonDecode, ReplacesInvalidUtf8InTexts) {
  auto got = json::decode<Sample>(
      "{\"name\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "a\uFFFDb");
}

TEST(JsonDecode, NamesTheFieldOfAWrongType) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"id":"7"})", R"(JSON: el campo "id" debe ser un número entero)"},
      {R"({"id":1.5})", R"(JSON: el campo "id" debe ser un número entero)"},
      {R"({"id":-1})", R"(JSON: el campo "id" está fuera de rango)"},
      {R"({"id":4294967296})", R"(JSON: el campo "id" está fuera de rango)"},
      {R"({"count":2147483648})", R"(JSON: el campo "count" está fuera de rango)"},
      {R"({"count":-2147483649})", R"(JSON: el campo "count" está fuera de rango)"},
      {R"({"big":18446744073709551615})", R"(JSON: el campo "big" está fuera de rango)"},
      {R"({"name":5})", R"(JSON: el campo "name" debe ser un texto)"},
      {R"({"on":"true"})", R"(JSON: el campo "on" debe ser verdadero o falso)"},
      {R"({"ratio":"1"})", R"(JSON: el campo "ratio" debe ser un número)"},
      {R"({"tags":"a"})", R"(JSON: el campo "tags" debe ser una lista)"},
      {R"({"tags":["a",1]})", R"(JSON: el campo "tags[1]" debe ser un texto)"},
      {R"({"in":[]})", R"(JSON: el campo "in" debe ser un objeto)"},
      {R"({"list":[{"n":0},{"N":"x"}]})", R"(JSON: el campo "list[1].n" debe ser un número entero)"},
      {R"([1,2])", "JSON: se esperaba un objeto"},
      {R"("text")", "JSON: se esperaba un objeto"},
  };
  for (const auto& c : cases) {
    auto got = json::decode<Sample>(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
  auto edge = json::decode<Sample>(R"({"count":-2147483648,"big":-9223372036854775808})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->Count, INT32_MIN);
  EXPECT_EQ(edge->Big, INT64_MIN);
}

TEST(JsonParse, RejectsBrokenBodiesWithAClearError) {
  struct Case {
    std::string body;
    const char* want;
  } cases[] = {
      {"", "JSON vacío"},
      {"  \n", "JSON vacío"},
      {"{", "JSON no válido en el byte 2"},
      {R"({"name":})", "JSON no válido en el byte 9"},
      {"nul", "JSON no válido en el byte 4"},
      {std::string(100000, '['), "JSON demasiado anidado"},
  };
  for (const auto& c : cases) {
    auto got = json::parse(c.body);
    ASSERT_FALSE(got) << c.body.substr(0, 20);
    EXPECT_EQ(got.error().message(), c.want) << c.body.substr(0, 20);
  }
  // Brackets inside texts do not count as nesting.
  EXPECT_TRUE(json::parse("{\"a\":\"" + std::string(5000, '[') + "\\\"\"}"));
}

}  // namespace
}  // namespace kavo
