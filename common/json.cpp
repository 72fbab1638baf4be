// Strict JSON reader on nlohmann/json's SAX interface, and the compact writer.
#include "common/json.h"

#include <limits>
#include <set>
#include <vector>

namespace tavo::json {
namespace {

// Builds the document while refusing a member named twice within one object.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // Each scalar callback hands its value to put(), and returning true lets the parse go on.
  // Returning false from a callback stops it.
  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)) != nullptr; }
  bool string(string_t& v) { return put(Value(std::move(v))) != nullptr; }
  // The SAX interface requires this callback, although JSON text has no binary values.
  bool binary(binary_t&) {
    error_ = "valor binário não suportado";
    return false;
  }
  // Opening a container pushes onto stack_ and keys_ together, so the innermost set of names
  // belongs to the innermost container.
  bool start_object(std::size_t) {
    Value* v = put(Value::object());
    stack_.push_back(v);
    keys_.emplace_back();
    return true;
  }
  // Called before the member's value arrives. The name is copied into the set first and only then
  // moved into pending_key_, where put() finds it. Names come here already unescaped, so two
  // spellings of one name count as a repeat.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = "membro repetido: \"" + k + "\"";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // An array has no names, but it pushes an empty set to keep both stacks the same height, which
  // lets end_array() reuse end_object().
  bool start_array(std::size_t) {
    stack_.push_back(put(Value::array()));
    keys_.emplace_back();
    return true;
  }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The test below looks only for the common prefix, so other library errors, such as a number
    // out of range, lose their tag as well.
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the reason.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what.erase(0, pos + 2);
    error_ = std::move(what);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Parents are not modified while a child is open, so the pointers on the stack stay valid.
  Value* put(Value v) {
    // With no container open, this is the top-level value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_object()) {
      // Creates the member at the end of the object and fills it. One pending name is enough for
      // nesting: in {"a":{"b":1}} the inner object is stored under "a" before "b" replaces the
      // pending name.
      auto& slot = top[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  Value root_;
  // The open containers, outermost first, as pointers into root_; the builder must not be copied
  // or moved during a parse.
  std::vector<Value*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

const char* type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "booleano";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "inteiro";
    case Value::value_t::number_float:
      return "número";
    case Value::value_t::string:
      return "texto";
    case Value::value_t::array:
      return "lista";
    case Value::value_t::object:
      return "objeto";
    default:
      return "valor";
  }
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  // nlohmann skips a leading byte-order mark on its own; it is not whitespace, so refuse it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("marca de ordem de bytes antes do valor");
  // The library's reader takes a NUL byte for the end of the input and would accept whatever
  // follows it; JSON has no place for a raw NUL, so the whole given length is read and it is refused.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("byte nulo na posição " + std::to_string(nul + 1));
  // Failures come back in two ways: a callback returns false and leaves its reason in the builder,
  // or the library throws. Both become the error text of the result.
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          /*strict=*/true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("JSON inválido") : builder.error());
  // Moving the root out leaves the builder's stack pointers unusable, which is harmless as the
  // builder ends here.
  return std::move(builder.root());
}

std::string write_compact(const Value& value) {
  // The indent of -1 selects the single-line form and false leaves non-ASCII characters unescaped.
  // The library's default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Keeps only a pointer, so the value must outlive the reader. Anything but an object records an
// error at once and leaves the pointer null, so later lookups find nothing.
ObjectReader::ObjectReader(const Value& value) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    fail(std::string("esperado um objeto, encontrado ") + type_name(value));
  }
}

// Null means the member is absent; a member whose value is JSON null gives a valid pointer.
const Value* ObjectReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

// The first error wins, so a run of reads reports its earliest cause.
void ObjectReader::fail(std::string message) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(message);
}

std::expected<void, std::string> ObjectReader::result() const {
  if (ok_) return {};
  return std::unexpected(error_);
}

// The field is written only after the type check, so a failure leaves its old value. A JSON null
// counts as a wrong type here, unlike in nullable().
void ObjectReader::optional(std::string_view key, bool& out) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (!v->is_boolean()) return fail("\"" + std::string(key) + "\" deve ser booleano, não " + type_name(*v));
  out = v->get<bool>();
}

void ObjectReader::optional(std::string_view key, std::string& out) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (!v->is_string()) return fail("\"" + std::string(key) + "\" deve ser texto, não " + type_name(*v));
  out = v->get<std::string>();
}

template <typename T, typename Check>
void ObjectReader::read_number(std::string_view key, T& out, Check in_range) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (!v->is_number_integer())
    return fail("\"" + std::string(key) + "\" deve ser inteiro, não " + type_name(*v));
  if (!in_range(*v)) return fail("\"" + std::string(key) + "\" fora do intervalo");
  out = v->get<T>();
}

namespace {
// A non-negative integer, whether it was read from text (unsigned) or built in code (signed).
std::optional<std::uint64_t> non_negative(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
bool non_negative_up_to(const Value& v, std::uint64_t max) {
  const auto n = non_negative(v);
  return n && *n <= max;
}
}  // namespace

void ObjectReader::optional(std::string_view key, std::uint64_t& out) {
  read_number(key, out, [](const Value& v) { return non_negative(v).has_value(); });
}

void ObjectReader::optional(std::string_view key, std::uint32_t& out) {
  read_number(key, out, [](const Value& v) {
    return non_negative_up_to(v, std::numeric_limits<std::uint32_t>::max());
  });
}

void ObjectReader::optional(std::string_view key, std::uint16_t& out) {
  read_number(key, out, [](const Value& v) {
    return non_negative_up_to(v, std::numeric_limits<std::uint16_t>::max());
  });
}

// A value stored as signed fits already; only an unsigned one can be too large.
// 9223372036854775807 passes and 9223372036854775808 is out of range.
void ObjectReader::optional(std::string_view key, std::int64_t& out) {
  read_number(key, out, [](const Value& v) {
    return !v.is_number_unsigned() ||
           v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  });
}

// Integers are accepted too, so 3 reads as 3.0; beyond 2^53 the conversion may round.
void ObjectReader::optional(std::string_view key, double& out) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (!v->is_number()) return fail("\"" + std::string(key) + "\" deve ser número, não " + type_name(*v));
  out = v->get<double>();
}

// An explicit null clears the field, while an absent member returns early and leaves it untouched.
void ObjectReader::nullable(std::string_view key, std::optional<bool>& out) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  // Reads into a local through optional(), so a wrong type records the error without changing the
  // caller's field.
  bool b = false;
  optional(key, b);
  if (ok_) out = b;
}

void ObjectReader::nullable(std::string_view key, std::optional<std::string>& out) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  std::string s;
  optional(key, s);
  if (ok_) out = std::move(s);
}

// Accepts a value of any type and copies it, so the result stays valid after the parsed document
// is gone, as decode_response() needs.
void ObjectReader::nullable(std::string_view key, std::optional<Value>& out) {
  const Value* v = find(key);
  if (!ok_ || v == nullptr) return;
  if (v->is_null()) {
    out.reset();
  } else {
    out = *v;
  }
}

}  // namespace tavo::json
