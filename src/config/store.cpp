/*
 * Holds the configuration sources and answers each read from the highest one that has the key.
 * Set-up calls fill separate maps for flags, defaults and the file, all under lower-case keys; the
 * environment is not copied but asked at each read. The public reads go through lookup(), which
 * returns a pointer either into one of those maps or to the caller's scratch value, and then
 * convert the result with the valueTo functions. Key file contents are cached by path, so
 * loadKeyFiles(), called once the sources are set, both reports unreadable files and spares later
 * reads the disk.
 */
#include "config/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/duration.hpp"
#include "config/known_keys.hpp"
#include "config/number_text.hpp"
#include "util/errno_text.hpp"
#include "util/file_io.hpp"
#include "util/unicode_space.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace kestrune {
namespace {

// The message in keyFileContent spells this limit out as 64 KiB; change both together.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 may be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Turns nested tables into dotted lower-case keys: a table "API" with an entry "Key" gives
// "api.key". Lists stay whole as one value, and an empty table leaves no key.
void flatten(const Value& table, const std::string& prefix,
             std::map<std::string, Value, std::less<>>& out) {
  for (const auto& [k, v] : table.table) {
    std::string key = prefix.empty() ? lower(k) : prefix + "." + lower(k);
    if (v.kind == Value::Kind::Table) {
      flatten(v, key, out);
    } else {
      // Keys that differ only in letter case meet here, and the later one in file order wins.
      out[key] = v;
    }
  }
}

std::int64_t truncateToInt(double d) {
  // Casting NaN or a double outside the 64-bit range is undefined, so these cases are settled
  // first. Otherwise the fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// What valueToString would give as empty text, without making the text.
bool readsEmpty(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return v.text.empty();
    case Value::Kind::Integer:
    case Value::Kind::Float:
    case Value::Kind::Boolean:
      return false;
    default:
      return true;
  }
}

}  // namespace

void Store::bindFlag(std::string_view key, bool changed, Value value) {
  // An unchanged flag is kept too: lookup falls back to its value when no other source has the
  // key.
  flags_[lower(key)] = Flag{changed, std::move(value)};
}

void Store::setDefault(std::string_view key, Value value) {
  defaults_[lower(key)] = std::move(value);
}

void Store::setFile(const Value& root) {
  // A new file replaces the old one entirely; keys it no longer has do not linger.
  file_.clear();
  flatten(root, "", file_);
}

void Store::reset() {
  // Without this, key files changed on disk would keep giving their old content.
  key_files_.clear();
  flags_.clear();
  defaults_.clear();
  file_.clear();
  env_enabled_ = false;
}

// Must build the same name as the second attempt in Store::environment, which makes its own on the
// stack.
std::string prefixedEnvironmentName(std::string_view key) {
  std::string name = "KESTRUNE_" + upper(key);
  for (auto& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

const Value* Store::environment(std::string_view key, Value& scratch, Origin* origin) const {
  if (!env_enabled_) return nullptr;
  // Read once per event for some keys: the names are built on the stack, not the heap.
  constexpr std::string_view kPrefix = "KESTRUNE_";
  std::array<char, 128> name{};
  // A key of up to 118 characters fits beside the 9 of the prefix and the closing zero; a longer
  // one is never looked for in the environment.
  if (key.size() + kPrefix.size() >= name.size()) return nullptr;
  std::copy(kPrefix.begin(), kPrefix.end(), name.begin());
  // One buffer serves both names: from here it reads "API.KEY", from its start it reads with the
  // prefix.
  char* dotted = name.data() + kPrefix.size();
  for (std::size_t i = 0; i < key.size(); ++i) {
    dotted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[i])));
  }
  dotted[key.size()] = '\0';
  auto take = [&](const char* env_name) -> const Value* {
    const char* env = std::getenv(env_name);
    // A variable set to nothing counts as absent, so the next name or source gets its turn.
    if (!env || !*env) return nullptr;
    scratch = Value::ofText(env);
    if (origin) origin->variable = env_name;
    return &scratch;
  };
  if (const Value* v = take(dotted)) return v;
  // Only the part after the prefix is changed, and only after the dotted name has failed.
  std::replace(dotted, dotted + key.size(), '.', '_');
  return take(name.data());
}

Result<std::string> Store::keyFileContent(const std::string& path) const {
  // A cached file is not opened again; a change on disk shows only after reset().
  if (auto it = key_files_.find(path); it != key_files_.end()) return it->second;
  auto read = readWholeFile(path, kMaxKeyFileBytes);
  if (!read) {
    if (read.error().step == FileReadError::Step::TooLarge) return fail("larger than 64 KiB");
    return fail(errnoText(read.error().err));
  }
  std::string content = std::move(*read);
  // Editors and echo end a file with a line end that is not part of the secret. "abc\r\n" gives
  // "abc"; spaces are kept, as they may belong to it.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  // Only successes are cached, so a file that could not be read is tried again next time.
  key_files_.emplace(path, content);
  return content;
}

// The pointer returned is good only while scratch lives and the store's maps are unchanged, so
// callers convert or copy at once. The order of the steps below is the order of precedence.
const Value* Store::lookup(std::string_view key, Value& scratch, Origin* origin) const {
  const std::string k = lower(key);
  const KnownKey* known = findKnownKey(k);
  // "<key>_file", on the stack: some secrets are read once per event.
  constexpr std::string_view kFileSuffix = "_file";
  std::array<char, 128> file_key_buf{};
  std::string_view file_key;
  // file_key stays empty for a key that is not a secret, and the steps below use that as their
  // test.
  if (known && known->secret && k.size() + kFileSuffix.size() <= file_key_buf.size()) {
    auto end = std::copy(k.begin(), k.end(), file_key_buf.begin());
    end = std::copy(kFileSuffix.begin(), kFileSuffix.end(), end);
    file_key =
        std::string_view(file_key_buf.data(), static_cast<std::size_t>(end - file_key_buf.begin()));
  }
  using Source = Origin::Source;
  auto found = [&](const Value* v, Source source) {
    if (v && origin) origin->source = source;
    return v;
  };
  // A secret's key file stands in for the key within the source that names it.
  auto fromKeyFile = [&](const Value& path_value, Source source) -> const Value* {
    const std::string path = valueToString(path_value);
    // An empty path names no file, so the search goes on with the next source.
    if (path.empty()) return nullptr;
    auto content = keyFileContent(path);
    // An unreadable file gives empty text and still ends the search; loadKeyFiles is what turns
    // this into an error at start.
    scratch = Value::ofText(content ? std::move(*content) : std::string());
    if (origin) origin->key_file = path;
    return found(&scratch, source);
  };
  auto inMap = [](const auto& map, std::string_view name) -> const Value* {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
  };

  // Only a flag marked as changed ranks first; its default waits until the very end.
  if (auto it = flags_.find(k); it != flags_.end() && it->second.changed) {
    return found(&it->second.value, Source::Flag);
  }
  if (const Value* v = environment(k, scratch, origin)) return found(v, Source::Environment);
  if (!file_key.empty()) {
    if (const Value* path = environment(file_key, scratch, origin)) {
      // path points to scratch, which fromKeyFile overwrites with the file's content.
      const Value copy = *path;
      if (const Value* v = fromKeyFile(copy, Source::Environment)) return v;
    }
  }
  const Value* in_file = inMap(file_, k);
  // An example file's empty `key: ""` must not hide the key file given beside it.
  if (in_file && (file_key.empty() || !readsEmpty(*in_file))) {
    return found(in_file, Source::File);
  }
  if (!file_key.empty()) {
    if (const Value* path = inMap(file_, file_key)) {
      if (const Value* v = fromKeyFile(*path, Source::File)) return v;
    }
  }
  // An empty value without a usable key file beside it still wins over the default.
  if (in_file) return found(in_file, Source::File);
  if (const Value* v = inMap(defaults_, k)) return found(v, Source::Default);
  if (auto it = flags_.find(k); it != flags_.end()) {
    return found(&it->second.value, Source::FlagDefault);
  }
  return nullptr;
}

// Stops at the first file that fails. Paths from both the environment and the file are tried, even
// one that lookup would pass over because a higher source gives the key.
Result<void> Store::loadKeyFiles() const {
  for (const auto& known : knownKeys()) {
    if (!known.secret) continue;
    const std::string file_key = keyFileKey(known.name);
    Value scratch;
    std::vector<std::string> paths;
    // The text is copied out, since v points to scratch.
    if (const Value* v = environment(file_key, scratch, nullptr)) paths.push_back(v->text);
    if (auto it = file_.find(file_key); it != file_.end()) {
      paths.push_back(valueToString(it->second));
    }
    for (const auto& path : paths) {
      if (path.empty()) continue;
      if (auto content = keyFileContent(path); !content) {
        return fail("Cannot read " + file_key + " " + path + ": " + content.error().message);
      }
    }
  }
  return {};
}

std::optional<Value> Store::get(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  if (!v) return std::nullopt;
  return *v;
}

Origin Store::origin(std::string_view key) const {
  Origin origin;
  Value scratch;
  if (!lookup(key, scratch, &origin)) origin = Origin{};
  return origin;
}

std::vector<std::string> Store::fileKeys() const {
  std::vector<std::string> keys;
  keys.reserve(file_.size());
  for (const auto& [k, v] : file_) keys.push_back(k);
  return keys;
}

std::string Store::getString(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  if (!v) return {};
  // What lands in scratch is always made by ofText, so its text can be moved out instead of
  // copied. Other results point into the store's maps and must stay intact.
  if (v == &scratch) return std::move(scratch.text);
  return valueToString(*v);
}

std::int64_t Store::getInt(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  // A missing key and a value of 0 look alike here; get() tells them apart.
  return v ? valueToInt(*v) : 0;
}

bool Store::getBool(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToBool(*v) : false;
}

std::vector<std::string> Store::getStringList(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToStringList(*v) : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> Store::getOptionalStringList(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  if (!v) return std::nullopt;
  auto list = valueToStringList(*v);
  // A text is split into items, and a blank one is a list with none ([] on the wire); only a
  // list value without items counts as no list.
  if (list.empty() && v->kind != Value::Kind::Text) return std::nullopt;
  return list;
}

std::chrono::nanoseconds Store::getDuration(std::string_view key) const {
  // The unit mark is lost here: a bare integer 30 comes back as 30 nanoseconds. Callers that give
  // such numbers another unit need getDurationSetting.
  return getDurationSetting(key).value;
}

DurationSetting Store::getDurationSetting(std::string_view key) const {
  Value scratch;
  const Value* v = lookup(key, scratch);
  return v ? valueToDuration(*v) : DurationSetting{};
}

Store& config() {
  // Made on the first call, so code that runs during static initialization can use it too.
  static Store store;
  return store;
}

std::string valueToString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return v.text;
    case Value::Kind::Integer:
      return std::to_string(v.integer);
    case Value::Kind::Float:  // a whole number beyond 64 bits carries its digits as text
      return v.text.empty() ? plainDecimalText(v.number) : v.text;
    case Value::Kind::Boolean:
      return v.boolean ? "true" : "false";
    // Null, lists and tables have no text form; readsEmpty must agree with this.
    default:
      return {};
  }
}

std::int64_t valueToInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer:
      return v.integer;
    case Value::Kind::Float:
      return truncateToInt(v.number);
    case Value::Kind::Boolean:
      return v.boolean ? 1 : 0;
    case Value::Kind::Text:
      // Takes prefixes as well, so "0x1f" gives 31. Text that does not read gives 0.
      return parseIntegerText(v.text).value_or(0);
    default:
      return 0;
  }
}

bool valueToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Boolean:
      return v.boolean;
    case Value::Kind::Integer:
      // Numbers count as booleans only from YAML and HCL; a 1 from elsewhere is false, though the
      // text "1" is true.
      return v.integer != 0 && (v.origin == ValueOrigin::Yaml || v.origin == ValueOrigin::Hcl);
    case Value::Kind::Text: {
      const auto& t = v.text;
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
    default:
      return false;
  }
}

std::vector<std::string> valueToStringList(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind) {
    case Value::Kind::Integer:
    case Value::Kind::Float:
    case Value::Kind::Boolean:
      out.push_back(valueToString(v));
      break;
    case Value::Kind::Text: {
      const std::string_view t = v.text;
      std::size_t i = 0;
      // Skips a run of space, then takes the text up to the next one: " a  b " gives "a" and "b".
      // Trailing space leaves j equal to i and adds nothing.
      while (i < t.size()) {
        while (i < t.size() && unicodeSpaceLength(t, i) > 0) i += unicodeSpaceLength(t, i);
        std::size_t j = i;
        while (j < t.size() && unicodeSpaceLength(t, j) == 0) ++j;
        if (j > i) out.emplace_back(t.substr(i, j - i));
        i = j;
      }
      break;
    }
    case Value::Kind::List:
      out.reserve(v.list.size());
      // Items are not split further, so a list item "a b" stays one string.
      for (const auto& item : v.list) out.push_back(valueToString(item));
      break;
    default:
      break;
  }
  return out;
}

DurationSetting valueToDuration(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer:
      // The number is stored as nanoseconds and marked as having no unit, which leaves its meaning
      // to the caller.
      return {std::chrono::nanoseconds(v.integer), false};
    case Value::Kind::Float:
      return {std::chrono::nanoseconds(truncateToInt(v.number)), false};
    case Value::Kind::Text:
      return parseDurationText(v.text);
    default:
      return {};
  }
}

}  // namespace kestrune
