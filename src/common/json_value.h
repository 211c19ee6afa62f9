// JsonValue: the store's representation of record metadata.
//
// A tagged 16-byte value: null, boolean, number (a non-negative integer as u64, a negative integer
// as i64, or a finite double), string, array or object. Strings, arrays and objects live behind
// one owned pointer so that scalars cost no allocation and a store of millions of records keeps
// its metadata compact.
//
// Objects are flat vectors of (key, value) members kept sorted by key in code-point order (byte
// order of UTF-8) with unique keys, so metadata always reads back with sorted keys and lookups are
// binary searches. An empty object holds no allocation (search results carry one per record
// without metadata). Equality is structural and typed: the integer 1 differs from the float 1.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

class JsonValue {
 public:
  enum class Type : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() : type_(Type::Null), u_(0) {}
  static JsonValue boolean(bool b);
  // Non-negative values are stored as UInt, negative ones as Int.
  static JsonValue integer(int64_t i);
  static JsonValue unsigned_integer(uint64_t u);
  // A double that is not finite becomes null.
  static JsonValue number(double f);
  static JsonValue string(std::string s);
  static JsonValue array(Array elements);
  // Sorts the members by key; when a key repeats, the last member with that key wins.
  static JsonValue object(Object members);
  static JsonValue empty_object() { return object({}); }

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::UInt || type_ == Type::Int || type_ == Type::Float; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  // Accessors; the caller checks the type first.
  bool as_bool() const { return b_; }
  uint64_t as_uint() const { return u_; }
  int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  // The number as a double, whatever its representation.
  double as_double() const;
  const std::string& as_string() const { return *s_; }
  const Array& as_array() const { return *a_; }
  const Object& as_object() const { return o_ ? *o_ : empty_members(); }

  // Object member lookup; nullptr when absent or when this is not an object.
  const JsonValue* find(std::string_view key) const;
  // Inserts or replaces a member, keeping the order; this must be an object.
  void set_member(std::string key, JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  static const Object& empty_members();
  void destroy();
  void copy_from(const JsonValue& other);

  Type type_;
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double f_;
    std::string* s_;
    Array* a_;
    Object* o_;
  };
};

}  // namespace vesk
