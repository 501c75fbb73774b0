#include "base/json.h"

#include <sstream>

#include "base/text.h"

namespace kavo::json {
namespace {

// Deeper documents are refused before parsing, so that no recursive copy or dump of a foreign
// value can exhaust the stack. Real bodies nest a few levels.
constexpr int kMaxDepth = 1000;

// Replaces the characters that must not appear raw in a body embedded in HTML or JavaScript. They
// can only occur inside texts, so the whole dump can be rewritten.
std::string escapeForEmbedding(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The deepest nesting of lists and objects in `text`, brackets inside texts not counted.
int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inText = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inText) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

}  // namespace

std::string dump(const Value& value, Style style) {
  const int indent = style == Style::indented ? 2 : -1;
  return escapeForEmbedding(value.dump(indent, ' ', false, Value::error_handler_t::replace));
}

Result<Value> parse(std::string_view body) {
  const std::string text = toValidUtf8(body);
  if (nestingDepth(text) > kMaxDepth) return Error("JSON demasiado anidado");
  // The stream form of the parser stops after the first value instead of insisting on the end of
  // the input, which is how a body followed by more bytes must be read.
  std::istringstream in(text);
  Value value;
  try {
    in >> value;
  } catch (const Value::parse_error& e) {
    if (trim(text).empty()) return Error("JSON vacío");
    return errorf("JSON no válido en el byte {}", e.byte);
  } catch (const Value::exception& e) {
    return Error("JSON no válido");
  }
  return value;
}

Result<Value> parseObjectDocument(std::string_view body) {
  const std::string text = toValidUtf8(body);
  if (nestingDepth(text) > kMaxDepth) return Error("JSON demasiado anidado");
  if (trim(text).empty()) return Error("JSON vacío");
  Value value;
  try {
    value = Value::parse(text);  // the whole text, unlike parse's stream form
  } catch (const Value::parse_error& e) {
    return errorf("JSON no válido en el byte {}", e.byte);
  } catch (const Value::exception&) {
    return Error("JSON no válido");
  }
  if (!value.is_object()) return detail::typeError(nullptr, "un objeto");
  return value;
}

namespace detail {

std::string describe(const Path* path) {
  std::vector<const Path*> steps;
  for (; path; path = path->parent) steps.push_back(path);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path& step = **it;
    if (step.key.empty()) {
      out += fmt::format("[{}]", step.index);
    } else {
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

Error typeError(const Path* path, std::string_view expected) {
  if (!path) return errorf("JSON: se esperaba {}", expected);
  return errorf("JSON: el campo {} debe ser {}", quote(describe(path)), expected);
}

Error rangeError(const Path* path) {
  return errorf("JSON: el campo {} está fuera de rango", quote(describe(path)));
}

const Value* findKey(const Value& object, std::string_view key) {
  const Value* folded = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (name == key) return &value;
    if (!folded && equalFoldAscii(name, key)) folded = &value;
  }
  return folded;
}

}  // namespace detail
}  // namespace kavo::json
