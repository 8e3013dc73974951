/*
 * Parses type definitions into a table, uses the table to step over values the caller does not
 * want, and writes definitions of records and self-encoding types. A definition may name types
 * that are defined later; one that is still undefined gives an error only when a value needs it.
 * The nested readers share one Decoder, so each must consume exactly its own bytes or everything
 * after it is misread.
 */
#include "state/stream_types.hpp"

namespace kestrune::stream {
namespace {

// Nesting deeper than this is refused rather than followed (a hostile stream can nest types).
constexpr int kMaxDepth = 64;

// Common part of a definition: field 0 the name, field 1 the type number.
Result<void> readCommon(Decoder& d, TypeDef& def) {
  return readRecord(d, 2, [&](std::size_t index) -> Result<void> {
    if (index == 0) {
      auto name = d.readBytes();
      if (!name) return std::unexpected(name.error());
      def.name.assign(*name);
      return {};
    }
    // Read only to move past it: the table files the type under the number passed to define, and
    // the two are not compared.
    auto id = d.readInt();
    if (!id) return std::unexpected(id.error());
    return {};
  });
}

Result<void> readTypeNumber(Decoder& d, std::int64_t& out) {
  auto v = d.readInt();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Result<void> readFieldList(Decoder& d, std::vector<FieldDef>& fields) {
  auto count = d.readUint();
  if (!count) return std::unexpected(count.error());
  if (auto r = d.require(*count); !r) return r;  // every descriptor takes at least one byte
  fields.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    FieldDef& f = fields.emplace_back();
    auto r = readRecord(d, 2, [&](std::size_t index) -> Result<void> {
      if (index == 1) return readTypeNumber(d, f.type);
      auto name = d.readBytes();
      if (!name) return std::unexpected(name.error());
      f.name.assign(*name);
      return {};
    });
    if (!r) return r;
  }
  return {};
}

// The kind-specific record: field 0 is always the common part.
Result<void> readKind(Decoder& d, TypeDef& def) {
  // The kinds not listed hold the common part alone. readRecord refuses indexes from fieldCount
  // on, so the lambda below sees only fields its kind has.
  std::size_t fieldCount = 1;
  switch (def.kind) {
    case TypeKind::Array:
      fieldCount = 3;
      break;  // common, element, length
    case TypeKind::List:
      fieldCount = 2;
      break;  // common, element
    case TypeKind::Record:
      fieldCount = 2;
      break;  // common, field descriptors
    case TypeKind::Map:
      fieldCount = 3;
      break;  // common, key, element
    default:
      break;
  }
  return readRecord(d, fieldCount, [&](std::size_t index) -> Result<void> {
    if (index == 0) return readCommon(d, def);
    switch (def.kind) {
      case TypeKind::Record:
        return readFieldList(d, def.fields);
      case TypeKind::Map:
        return readTypeNumber(d, index == 1 ? def.key : def.elem);
      case TypeKind::Array:
        if (index == 2) {
          // The declared length is dropped, since an array value carries its own count, which
          // skipCount reads.
          auto len = d.readInt();
          if (!len) return std::unexpected(len.error());
          return {};
        }
        return readTypeNumber(d, def.elem);
      default:
        return readTypeNumber(d, def.elem);
    }
  });
}

bool predefined(std::int64_t id) { return id >= kBool && id <= kInterface; }

// perItem is the fewest bytes an item can take, 2 for a map's key and element: with 10 bytes left
// a count of 5 passes and 6 does not. Dividing avoids the overflow that count * perItem could
// have.
Result<void> skipCount(Decoder& d, std::uint64_t perItem, auto&& skipItem) {
  auto count = d.readUint();
  if (!count) return std::unexpected(count.error());
  // Each item takes at least one byte per part: refuse counts the bytes cannot hold.
  if (*count > d.remaining() / perItem) return std::unexpected(unexpectedEof());
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto r = skipItem(); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> TypeTable::define(std::int64_t id, Decoder& body) {
  if (id <= 0 || predefined(id))
    return fail("cannot redefine type " + std::to_string(id), ErrorKind::Format);
  if (types_.contains(id)) return fail("duplicate type " + std::to_string(id), ErrorKind::Format);
  TypeDef def;
  bool seen = false;
  // readRecord would allow several of the seven fields; seen holds it to one, whose index is
  // itself the kind.
  auto r = readRecord(body, 7, [&](std::size_t index) -> Result<void> {
    if (seen) return fail("type definition of more than one kind", ErrorKind::Format);
    seen = true;
    def.kind = static_cast<TypeKind>(index);
    return readKind(body, def);
  });
  if (!r) return r;
  if (!seen) return fail("empty type definition", ErrorKind::Format);
  // Stored only once it has parsed whole, so a failed definition leaves no entry.
  types_.emplace(id, std::move(def));
  return {};
}

const TypeDef* TypeTable::find(std::int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

Result<void> TypeTable::skip(std::int64_t id, Decoder& d, int depth) const {
  // A type may contain itself, such as a list whose element is that same list, so the bytes decide
  // how deep the recursion goes; the limit bounds the stack used.
  if (depth > kMaxDepth) return fail("types nested too deeply", ErrorKind::Format);
  auto skipUint = [&]() -> Result<void> {
    auto v = d.readUint();
    if (!v) return std::unexpected(v.error());
    return {};
  };
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      return skipUint();
    case kComplex:
      if (auto r = skipUint(); !r) return r;
      return skipUint();
    case kByteString:
    case kText: {
      auto b = d.readBytes();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    default:
      break;
  }
  const TypeDef* def = find(id);
  if (!def) {
    // define refuses predefined numbers, so kInterface never gets a table entry and has its own
    // message.
    if (id == kInterface) return fail("cannot skip a value of type 8", ErrorKind::Format);
    return fail("undefined type number " + std::to_string(id), ErrorKind::Format);
  }
  switch (def->kind) {
    case TypeKind::Record:
      return readRecord(d, def->fields.size(), [&](std::size_t index) {
        return skip(def->fields[index].type, d, depth + 1);
      });
    case TypeKind::Array:
    case TypeKind::List:
      return skipCount(d, 1, [&] { return skip(def->elem, d, depth + 1); });
    case TypeKind::Map:
      return skipCount(d, 2, [&]() -> Result<void> {
        if (auto r = skip(def->key, d, depth + 1); !r) return r;
        return skip(def->elem, d, depth + 1);
      });
    default: {
      // These values are one byte string with its length in front, so they can be passed without
      // knowing what is inside.
      auto b = d.readBytes();
      if (!b) return std::unexpected(b.error());
      return {};
    }
  }
}

namespace {

void appendCommon(std::string& out, std::string_view name, std::int64_t id) {
  RecordWriter common(out);
  common.field(0);
  appendBytes(out, name);
  common.field(1);
  appendInt(out, id);
  common.end();
}

}  // namespace

void appendRecordTypeDefinition(std::string& out, std::string_view name, std::int64_t id,
                                std::span<const FieldDef> fields) {
  std::string body;
  // The minus sign marks a definition: 65 becomes -65, which is 129 as an unsigned integer and FF
  // 81 as bytes. appendCommon repeats the number as positive.
  appendInt(body, -id);
  RecordWriter definition(body);
  definition.field(static_cast<int>(TypeKind::Record));
  // The nested writers share body but each counts its own steps, so an inner record must be ended
  // before the outer one writes again.
  RecordWriter record(body);
  record.field(0);
  appendCommon(body, name, id);
  record.field(1);
  appendUint(body, fields.size());
  for (const FieldDef& f : fields) {
    RecordWriter descriptor(body);
    descriptor.field(0);
    appendBytes(body, f.name);
    descriptor.field(1);
    appendInt(body, f.type);
    descriptor.end();
  }
  record.end();
  definition.end();
  appendMessage(out, body);
}

void appendSelfEncodingDefinition(std::string& out, std::string_view name, std::int64_t id) {
  std::string body;
  appendInt(body, -id);
  RecordWriter definition(body);
  definition.field(static_cast<int>(TypeKind::SelfEncoding));
  RecordWriter self(body);
  self.field(0);
  appendCommon(body, name, id);
  // Nothing follows the common part, which matches the fieldCount of 1 that readKind uses for this
  // kind.
  self.end();
  definition.end();
  appendMessage(out, body);
}

}  // namespace kestrune::stream
