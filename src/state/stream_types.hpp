#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/stream_codec.hpp"
#include "util/error.hpp"

namespace kestrune::stream {

// Type numbers the stream knows without a definition.
enum PredefinedType : std::int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kByteString = 5,
  kText = 6,
  kComplex = 7,
  kInterface = 8,
};

// The definition record's fields: which kind of type a definition describes.
enum class TypeKind : std::uint8_t {
  Array = 0,
  List = 1,
  Record = 2,
  Map = 3,
  SelfEncoding = 4,  // encodes itself as a byte string
  Binary = 5,        // as a byte string too
  TextForm = 6,      // as text
};

struct FieldDef {
  std::string name;
  std::int64_t type = 0;
};

struct TypeDef {
  TypeKind kind = TypeKind::Record;
  std::string name;
  std::vector<FieldDef> fields;  // Record
  std::int64_t elem = 0;         // Array, List, Map
  std::int64_t key = 0;          // Map
};

// The definitions seen so far in one stream.
class TypeTable {
 public:
  // Reads the definition of type `id` from the rest of a definition message.
  Result<void> define(std::int64_t id, Decoder& body);
  const TypeDef* find(std::int64_t id) const;
  // Reads past one value of type `id`; fails for a type it cannot skip.
  Result<void> skip(std::int64_t id, Decoder& d, int depth = 0) const;

 private:
  std::map<std::int64_t, TypeDef> types_;
};

// Appends the definition messages of a record type and of a self-encoding type.
void appendRecordTypeDefinition(std::string& out, std::string_view name, std::int64_t id,
                                std::span<const FieldDef> fields);
void appendSelfEncodingDefinition(std::string& out, std::string_view name, std::int64_t id);

}  // namespace kestrune::stream
