/*
 * Converts between generic JSON values, text and parsed nodes. The four writers share one template
 * because the two value types are separate nlohmann instantiations; only the indent differs, and
 * -1 selects the single-line form.
 */
#include "json/value.h"

namespace kiv::json {

namespace {

template <typename Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string write_pretty(const Value& value) { return dump(value, 2); }
std::string write_pretty(const OrderedValue& value) { return dump(value, 2); }
std::string write_compact(const Value& value) { return dump(value, -1); }
std::string write_compact(const OrderedValue& value) { return dump(value, -1); }

Result<Value> parse_lenient(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& error) {
    return fail("{}", error.what());
  }
}

Value to_value(const Node& node) {
  switch (node.kind) {
    case NodeKind::null: return nullptr;
    case NodeKind::boolean: return node.boolean;
    case NodeKind::number: {
      // The text is a valid JSON number already, so nlohmann picks the integer or float form.
      Value number = Value::parse(node.text, nullptr, false);
      // With exceptions switched off, a failed parse yields a discarded value; null takes its
      // place so that it cannot end up inside a container.
      return number.is_discarded() ? Value(nullptr) : number;
    }
    case NodeKind::string: return node.text;
    case NodeKind::array: {
      // Created as an array explicitly: a default Value is null, so a node without elements would
      // otherwise become null instead of [].
      Value array = Value::array();
      for (const Node& element : node.elements) array.push_back(to_value(element));
      return array;
    }
    case NodeKind::object: {
      Value object = Value::object();
      for (const Member& member : node.members) object[member.key] = to_value(member.value);
      return object;
    }
  }
  return nullptr;
}

}  // namespace kiv::json
