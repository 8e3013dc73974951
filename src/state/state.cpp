#include "state/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "state/state_lock.hpp"
#include "state/state_path.hpp"
#include "state/state_trust.hpp"
#include "state/stream_codec.hpp"
#include "state/stream_types.hpp"
#include "state/timestamp_block.hpp"
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"
#include "util/unique_fd.hpp"

namespace kestrune {
namespace {

// The type numbers this program writes; a reader matches by name, not by these.
constexpr std::int64_t kStateType = 65;
constexpr std::int64_t kTimeType = 66;
constexpr std::int64_t kTokensType = 67;

using stream::Decoder;
using stream::FieldDef;
using stream::TypeDef;
using stream::TypeKind;
using stream::TypeTable;

std::unexpected<Error> unfitting(std::string_view field, std::int64_t type) {
  return fail("field " + std::string(field) + ": type " + std::to_string(type) + " does not fit",
              ErrorKind::Format);
}

Result<void> readText(const FieldDef& f, Decoder& d, std::string& out) {
  if (f.type != stream::kText) return unfitting(f.name, f.type);
  auto bytes = d.readBytes();
  if (!bytes) return std::unexpected(bytes.error());
  out.assign(*bytes);
  return {};
}

Result<void> readTime(const TypeTable& types, const FieldDef& f, Decoder& d, TimeValue& out) {
  const TypeDef* def = types.find(f.type);
  if (!def || (def->kind != TypeKind::SelfEncoding && def->kind != TypeKind::Binary)) {
    return unfitting(f.name, f.type);
  }
  auto bytes = d.readBytes();
  if (!bytes) return std::unexpected(bytes.error());
  auto t = decodeTimestampBlock(*bytes);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

Result<void> readTokens(const TypeTable& types, const FieldDef& f, Decoder& d, Tokens& out) {
  const TypeDef* def = types.find(f.type);
  if (!def || def->kind != TypeKind::Record) return unfitting(f.name, f.type);
  return stream::readRecord(d, def->fields.size(), [&](std::size_t index) -> Result<void> {
    const FieldDef& field = def->fields[index];
    if (field.name == "AccessToken") return readText(field, d, out.AccessToken);
    if (field.name == "RefreshToken") return readText(field, d, out.RefreshToken);
    return types.skip(field.type, d, 1);
  });
}

Result<void> readStateValue(const TypeTable& types, std::int64_t id, Decoder& d, StateStruct& out) {
  const TypeDef* def = types.find(id);
  if (!def) return fail("undefined type number " + std::to_string(id), ErrorKind::Format);
  if (def->kind != TypeKind::Record) {
    return fail("value of type " + std::to_string(id) + " is not a record", ErrorKind::Format);
  }
  return stream::readRecord(d, def->fields.size(), [&](std::size_t index) -> Result<void> {
    const FieldDef& field = def->fields[index];
    if (field.name == "LastTimestamp") return readTime(types, field, d, out.LastTimestamp);
    if (field.name == "Tokens") return readTokens(types, field, d, out.Tokens);
    return types.skip(field.type, d);
  });
}

// One message: a definition goes into the table; the first value fills out and sets done.
Result<void> readMessage(TypeTable& types, Decoder& d, StateStruct& out, bool& done) {
  auto id = d.readInt();
  if (!id) return std::unexpected(id.error());
  if (*id < 0) {
    if (*id == std::numeric_limits<std::int64_t>::min())
      return fail("invalid type number", ErrorKind::Format);
    return types.define(-*id, d);
  }
  if (*id == 0) return fail("invalid type number 0", ErrorKind::Format);
  done = true;
  return readStateValue(types, *id, d, out);
}

StateRead decodeMessages(stream::MessageReader& reader) {
  StateRead read;
  TypeTable types;
  for (bool done = false; !done;) {
    auto message = reader.next();
    if (!message) {
      read.error = std::move(message.error());
      break;
    }
    Decoder d(message->body);
    auto r = readMessage(types, d, read.state, done);
    if (message->truncated) {
      read.error = stream::unexpectedEof();
    } else if (!r) {
      read.error = std::move(r.error());
    } else if (!d.atEnd()) {
      read.error = Error{"extra data in message", ErrorKind::Format};
    }
    if (read.error) break;
  }
  return read;
}

// The new file that replaces the state file is the old one's in all but content: a root run in
// the service user's folder must leave a file the service can still open. The group matters
// little (the mode is owner-only), so a group this user may not give is let go.
Result<void> keepOwner(int fd, const StateTarget& target) {
  if (target.kind != StateTargetKind::RegularFile) return {};
  if (::fchown(fd, target.owner, target.group) == 0) return {};
  if (target.owner == ::geteuid()) return {};
  return fail("keep the owner of " + target.path.string() + ": " + errnoText(errno), ErrorKind::Io);
}

// The file opened to be written in place is checked again, now that it cannot change under us:
// the owner rules, and a mode that let no one else open it before; then the mode for its owner
// alone before any token goes in.
Result<void> mayWriteInPlace(int fd, const std::filesystem::path& path) {
  struct stat st {};
  struct stat folder {};
  if (::fstat(fd, &st) != 0) return fail("stat " + path.string() + ": " + errnoText(errno), ErrorKind::Io);
  if (!S_ISREG(st.st_mode)) return {};
  if (::stat(folderOf(path).c_str(), &folder) != 0) {
    return fail("stat " + folderOf(path).string() + ": " + errnoText(errno), ErrorKind::Io);
  }
  if (auto allowed = mayHoldTokens(path.string(), st, folder); !allowed) return allowed;
  if (auto allowed = mayWriteTokensInPlace(path.string(), st); !allowed) return allowed;
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return fail("chmod " + path.string() + ": " + errnoText(errno), ErrorKind::Io);
  }
  return {};
}

}  // namespace

Result<std::string> encodeState(const StateStruct& state) {
  std::string out;
  out.reserve(160 + state.Tokens.AccessToken.size() + state.Tokens.RefreshToken.size());
  const std::array<FieldDef, 2> stateFields = {
      {{"LastTimestamp", kTimeType}, {"Tokens", kTokensType}}};
  const std::array<FieldDef, 2> tokenFields = {
      {{"AccessToken", stream::kText}, {"RefreshToken", stream::kText}}};
  stream::appendRecordTypeDefinition(out, "StateStruct", kStateType, stateFields);
  stream::appendSelfEncodingDefinition(out, "Time", kTimeType);
  stream::appendRecordTypeDefinition(out, "Tokens", kTokensType, tokenFields);

  std::string body;
  body.reserve(32 + state.Tokens.AccessToken.size() + state.Tokens.RefreshToken.size());
  stream::appendInt(body, kStateType);
  stream::RecordWriter record(body);
  if (!state.LastTimestamp.isZero()) {
    auto block = encodeTimestampBlock(state.LastTimestamp);
    if (!block) return std::unexpected(block.error());
    record.field(0);
    stream::appendBytes(body, std::string_view(block->data(), block->size()));
  }
  record.field(1);
  stream::RecordWriter tokens(body);
  if (!state.Tokens.AccessToken.empty()) {
    tokens.field(0);
    stream::appendBytes(body, state.Tokens.AccessToken);
  }
  if (!state.Tokens.RefreshToken.empty()) {
    tokens.field(1);
    stream::appendBytes(body, state.Tokens.RefreshToken);
  }
  tokens.end();
  record.end();
  // Never write what the reader would refuse to read back.
  if (body.size() > stream::kMaxMessageBytes) {
    return fail("state of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                    std::to_string(stream::kMaxMessageBytes) + " bytes",
                ErrorKind::Format);
  }
  stream::appendMessage(out, body);
  return out;
}

StateRead decodeState(std::string_view bytes) {
  stream::MessageReader reader(bytes);
  return decodeMessages(reader);
}

StateRead ReadState(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO would otherwise hold the open until a writer came.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return {StateStruct{}, Error{"open " + path.string() + ": " + errnoText(errno), ErrorKind::Io}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return {StateStruct{}, Error{"stat " + path.string() + ": " + errnoText(errno), ErrorKind::Io}};
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return {StateStruct{}, notARegularFile(path.string(), st.st_mode)};
  }
  stream::MessageReader reader(fd.get(), path.string());
  return decodeMessages(reader);
}

Result<void> SaveState(const StateStruct& state, const std::filesystem::path& path) {
  auto bytes = encodeState(state);
  if (!bytes) return std::unexpected(bytes.error());
  auto target = resolveStatePath(path);
  if (!target) return std::unexpected(target.error());
  if (target->kind == StateTargetKind::CharacterDevice) {
    return writeFileInPlace(target->path, *bytes);  // such as /dev/null: never replaced
  }
  const bool locked = holdsStateLock(target->path);
  auto saved = writeFileAtomically(target->path, *bytes, [&](int fd) -> Result<void> {
    if (auto kept = keepOwner(fd, *target); !kept) return kept;
    return locked ? lockReplacement(fd) : Result<void>{};
  });
  if (saved && locked) takeOverStateLock();
  // A folder that lets no temporary file be made or renamed (owned by another user, say) can
  // still hold a file the process may write; the start-up check proved it can.
  if (saved || saved.error().kind != ErrorKind::CannotReplace) return saved;
  return writeFileInPlace(target->path, *bytes, [&](int fd) -> Result<void> {
    if (auto allowed = mayWriteInPlace(fd, target->path); !allowed) return allowed;
    return locked ? confirmStateLock(fd) : Result<void>{};
  });
}

}  // namespace kestrune
