#pragma once
// JSON records on nlohmann/json.
//
// A record declares its fields once, for both directions, in a member template:
//
//   struct Peer {
//     uint32_t ID = 0;
//     std::string Name;
//     std::vector<std::string> LocalEPs;
//
//     template <class F>
//     void fields(F& f) {
//       f("id", ID);
//       f("name", Name);
//       f("local_eps", LocalEPs, json::omitEmpty);
//     }
//   };
//
//   std::string body = json::encode(peer);      // {"id":7,"name":"a"}
//   Result<Peer> back = json::decode<Peer>(body);
//
// Writing puts the keys in field order and leaves out a field marked omitEmpty when it is empty
// text, an empty list, false or 0. Texts are written with "<", ">" and "&" (and U+2028, U+2029) as
// \u escapes, so a body can be embedded in a page, and invalid UTF-8 becomes U+FFFD.
//
// Reading takes the first JSON value of a body and ignores what follows it. A key matches a field
// without regard to ASCII letter case; when an object holds several such keys, the exact spelling
// wins, else the first. Unknown keys are ignored, missing keys and null leave the field as it was,
// and a value of the wrong type or out of range is an error naming the field.
//
// Field types: std::string, bool, integers, floating point, std::vector of a field type, records,
// and json::Value for a value kept as it is. Nothing here throws.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kavo::json {

using Value = nlohmann::ordered_json;

enum class Omit { never, whenEmpty };
inline constexpr Omit omitEmpty = Omit::whenEmpty;

enum class Style { compact, indented };  // indented: two blanks per level, one key per line

// Text of a value with the escaping described above.
std::string dump(const Value& value, Style style = Style::compact);

// The first JSON value of `body`. Invalid UTF-8 inside texts reads as U+FFFD.
Result<Value> parse(std::string_view body);

// `body` as one whole document: exactly one JSON object with nothing but white space around it,
// for files of our own, where anything else means the file is damaged.
Result<Value> parseObjectDocument(std::string_view body);

namespace detail {

// The place of a value inside the document, formatted only for an error message.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty for a list element
  size_t index = 0;
};
std::string describe(const Path* path);
Error typeError(const Path* path, std::string_view expected);
Error rangeError(const Path* path);

// The value of `key` in `object`, or nullptr (see the matching rule above).
const Value* findKey(const Value& object, std::string_view key);

class ObjectWriter;
class ObjectReader;

template <class T>
concept Record = requires(T& record, ObjectWriter& writer) {
  record.fields(writer);
};

template <class T>
bool isEmpty(const T& field) {
  if constexpr (std::is_same_v<T, bool>) {
    return !field;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return field == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return field.is_null();
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return field.empty();  // texts and lists
  }
}

template <class T>
Value toValue(const T& field);
template <class T>
Result<void> fromValue(const Value& value, T& field, const Path* path);

class ObjectWriter {
 public:
  explicit ObjectWriter(Value& object) : object_(object) {}

  template <class T>
  void operator()(const char* key, const T& field, Omit omit = Omit::never) {
    if (omit == Omit::whenEmpty && isEmpty(field)) return;
    object_[key] = toValue(field);
  }

 private:
  Value& object_;
};

class ObjectReader {
 public:
  ObjectReader(const Value& object, const Path* path) : object_(object), path_(path) {}

  template <class T>
  void operator()(const char* key, T& field, Omit = Omit::never) {
    if (!status_) return;  // the first error is the one reported
    const Value* value = findKey(object_, key);
    if (!value) return;
    Path here{path_, key};
    status_ = fromValue(*value, field, &here);
  }

  const Result<void>& status() const { return status_; }

 private:
  const Value& object_;
  const Path* path_;
  Result<void> status_;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
Value toValue(const T& field) {
  if constexpr (Record<T>) {
    Value object = Value::object();
    ObjectWriter writer(object);
    // fields() serves both directions, so it is not const; the writer only reads the fields.
    const_cast<T&>(field).fields(writer);
    return object;
  } else if constexpr (IsVector<T>::value) {
    Value list = Value::array();
    for (const auto& item : field) list.push_back(toValue(item));
    return list;
  } else {
    return Value(field);
  }
}

template <class T>
Result<void> integerFromValue(const Value& value, T& field, const Path* path) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<T>::max())) return rangeError(path);
    field = T(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0 || uint64_t(n) > uint64_t(std::numeric_limits<T>::max())) return rangeError(path);
    } else {
      if (n < int64_t(std::numeric_limits<T>::min()) || n > int64_t(std::numeric_limits<T>::max()))
        return rangeError(path);
    }
    field = T(n);
  } else {
    return typeError(path, "un número entero");
  }
  return {};
}

template <class T>
Result<void> fromValue(const Value& value, T& field, const Path* path) {
  if constexpr (std::is_same_v<T, Value>) {
    field = value;
    return {};
  } else {
    if (value.is_null()) {
      if constexpr (IsVector<T>::value) field.clear();
      return {};
    }
    if constexpr (Record<T>) {
      if (!value.is_object()) return typeError(path, "un objeto");
      ObjectReader reader(value, path);
      field.fields(reader);
      return reader.status();
    } else if constexpr (IsVector<T>::value) {
      if (!value.is_array()) return typeError(path, "una lista");
      field.clear();
      for (size_t i = 0; i < value.size(); i++) {
        Path here{path, {}, i};
        typename T::value_type item{};
        if (auto r = fromValue(value[i], item, &here); !r) return r;
        field.push_back(std::move(item));
      }
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return typeError(path, "un texto");
      field = value.get_ref<const std::string&>();
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return typeError(path, "verdadero o falso");
      field = value.get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return integerFromValue(value, field, path);
    } else {
      static_assert(std::is_floating_point_v<T>, "unsupported JSON field type");
      if (!value.is_number()) return typeError(path, "un número");
      field = value.get<T>();
      return {};
    }
  }
}

}  // namespace detail

template <class T>
Value toValue(const T& record) {
  return detail::toValue(record);
}

// Reads `value` into `record`, field by field, over what `record` already holds.
template <class T>
Result<void> fromValue(const Value& value, T& record) {
  return detail::fromValue(value, record, nullptr);
}

template <class T>
std::string encode(const T& record, Style style = Style::compact) {
  return dump(toValue(record), style);
}

template <class T>
Result<void> decodeInto(std::string_view body, T& record) {
  auto value = parse(body);
  if (!value) return value.error();
  return fromValue(*value, record);
}

template <class T>
Result<T> decode(std::string_view body) {
  T record{};
  if (auto r = decodeInto(body, record); !r) return r.error();
  return record;
}

// A record from a whole document (parseObjectDocument).
template <class T>
Result<T> decodeDocument(std::string_view body) {
  auto value = parseObjectDocument(body);
  if (!value) return value.error();
  T record{};
  if (auto r = fromValue(*value, record); !r) return r.error();
  return record;
}

}  // namespace kavo::json
