/*
 * Builds and owns JSON values held in a tagged union: scalars sit inline, while strings, arrays
 * and objects live on the heap behind a pointer that destroy frees according to type_. Moving
 * takes over the union and leaves the source Null, and copying deep-copies the heap part. Objects
 * keep their members sorted by key with unique keys, which find and set_member rely on for binary
 * search. Equality compares types first, so integers are stored in one canonical form.
 */
#include "common/json_value.h"

#include <algorithm>
#include <cmath>

namespace vesk {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.type_ = Type::Bool;
  v.b_ = b;
  return v;
}

JsonValue JsonValue::integer(int64_t i) {
  // A non-negative integer is stored as UInt, so integer(5) and unsigned_integer(5) compare equal
  // under operator==, which requires equal types.
  if (i >= 0) return unsigned_integer(static_cast<uint64_t>(i));
  JsonValue v;
  v.type_ = Type::Int;
  v.i_ = i;
  return v;
}

JsonValue JsonValue::unsigned_integer(uint64_t u) {
  JsonValue v;
  v.type_ = Type::UInt;
  v.u_ = u;
  return v;
}

JsonValue JsonValue::number(double f) {
  JsonValue v;
  // NaN and the infinities have no JSON form, so they become null.
  if (!std::isfinite(f)) return v;
  v.type_ = Type::Float;
  v.f_ = f;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type_ = Type::String;
  v.s_ = new std::string(std::move(s));
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.type_ = Type::Array;
  v.a_ = new Array(std::move(elements));
  return v;
}

JsonValue JsonValue::object(Object members) {
  // Example: members b=1, a=2, b=3 sort to a=2, b=1, b=3. The loop then skips b=1 because the next
  // member has the same key, leaving a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& x, const Member& y) { return x.first < y.first; });
  // The sort is stable, so among equal keys the last one given comes last: keep that one.
  Object unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    unique.push_back(std::move(members[i]));
  }
  JsonValue v;
  v.type_ = Type::Object;
  // An object with no members holds no allocation.
  v.o_ = unique.empty() ? nullptr : new Object(std::move(unique));
  return v;
}

const JsonValue::Object& JsonValue::empty_members() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const Object* const empty = new Object();
  return *empty;
}

// type_ and u_ start as Null so the object is valid before copy_from fills it.
JsonValue::JsonValue(const JsonValue& other) : type_(Type::Null), u_(0) { copy_from(other); }

// Copying u_ carries whichever union member is live, pointer included; the source is left Null so
// its destructor frees nothing.
JsonValue::JsonValue(JsonValue&& other) noexcept : type_(other.type_), u_(other.u_) {
  other.type_ = Type::Null;
  other.u_ = 0;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves *this unchanged; the move then frees the old
    // contents.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    destroy();
    type_ = other.type_;
    u_ = other.u_;
    other.type_ = Type::Null;
    other.u_ = 0;
  }
  return *this;
}

JsonValue::~JsonValue() { destroy(); }

void JsonValue::destroy() {
  switch (type_) {
    case Type::String:
      delete s_;
      break;
    case Type::Array:
      delete a_;
      break;
    case Type::Object:
      delete o_;
      break;
    default:
      break;
  }
  type_ = Type::Null;
  u_ = 0;
}

void JsonValue::copy_from(const JsonValue& other) {
  type_ = other.type_;
  switch (type_) {
    case Type::String:
      s_ = new std::string(*other.s_);
      break;
    case Type::Array:
      a_ = new Array(*other.a_);
      break;
    case Type::Object:
      // An empty object's null pointer is copied as null.
      o_ = other.o_ ? new Object(*other.o_) : nullptr;
      break;
    default:
      u_ = other.u_;
      break;
  }
}

double JsonValue::as_double() const {
  switch (type_) {
    case Type::UInt:
      return static_cast<double>(u_);
    case Type::Int:
      return static_cast<double>(i_);
    default:
      // This is meant for numeric types; any other type reads f_.
      return f_;
  }
}

template <class Members>
static auto member_position(Members& members, std::string_view key) {
  // Binary search needs the members sorted by key, which object and set_member keep.
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const JsonValue::Member& m, std::string_view k) { return m.first < k; });
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (type_ != Type::Object || !o_) return nullptr;
  auto it = member_position(*o_, key);
  return it != o_->end() && it->first == key ? &it->second : nullptr;
}

void JsonValue::set_member(std::string key, JsonValue value) {
  if (!o_) o_ = new Object();
  // Inserting at the lower_bound position keeps the members sorted, and an existing key is
  // overwritten in place.
  auto it = member_position(*o_, key);
  if (it != o_->end() && it->first == key) {
    it->second = std::move(value);
  } else {
    o_->insert(it, Member(std::move(key), std::move(value)));
  }
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case JsonValue::Type::Null:
      return true;
    case JsonValue::Type::Bool:
      return a.b_ == b.b_;
    case JsonValue::Type::UInt:
      return a.u_ == b.u_;
    case JsonValue::Type::Int:
      return a.i_ == b.i_;
    case JsonValue::Type::Float:
      return a.f_ == b.f_;
    case JsonValue::Type::String:
      return *a.s_ == *b.s_;
    case JsonValue::Type::Array:
      return *a.a_ == *b.a_;
    case JsonValue::Type::Object:
      return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace vesk
