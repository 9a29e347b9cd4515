/*
 * Turns a directory of JSON files, one per section, into a typed DroneConfig, and such a
 * configuration back into a nested map. The section list macro drives it all: it is expanded once
 * each for the schemas, the section table, the reading of values into members and the dump.
 * Loading reads every section's file into a map, validates that map against the whole schema and
 * only then copies the values into the struct. The schemas are function-local statics, built on
 * first use and shared from then on.
 */
#include "tarvik/config/config.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "tarvik/core/json_read.hpp"
#include "tarvik/system/net/resolve.hpp"

namespace tarvik::config {

using model::Kind;

namespace {

// The field_, get_ and put functions are picked by macros: the kind in the section list is pasted
// onto the prefix, so a new kind needs its own field_ and get_ function, and a put overload for
// its member type.
model::Field field_Str(const char* name, const char* dflt) { return model::field(name, Kind::Str).value(dflt); }
model::Field field_Host(const char* name, const char* dflt) {
  // Stored like a Str; the added rule is what makes validation refuse text that isn't an address.
  return model::field(name, Kind::Str).value(dflt).rule(host_problem);
}
model::Field field_Int(const char* name, long long dflt) { return model::field(name, Kind::Int).value(dflt); }
model::Field field_Float(const char* name, double dflt) { return model::field(name, Kind::Float).value(dflt); }
model::Field field_Path(const char* name, const char* dflt) { return model::field(name, Kind::Path).value(dflt); }
model::Field field_OptPath(const char* name, std::nullopt_t) { return model::field(name, Kind::PathOrStr).none(); }

// The getters returning a reference point into the Value, so the caller has to copy before the map
// holding it goes; from_values does so by assigning to the member.
const std::string& get_Str(const Value& v) { return v.as_str(); }
const std::string& get_Host(const Value& v) { return v.as_str(); }
std::int64_t get_Int(const Value& v) { return v.as_int(); }
double get_Float(const Value& v) { return v.as_float(); }
const std::string& get_Path(const Value& v) { return v.as_str(); }
std::optional<std::string> get_OptPath(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return v.as_str();
}

Value put(const std::string& s) { return Value(s); }
// The cast names one integer type: where std::int64_t is `long`, passing it on as it is could
// leave the choice of Value constructor ambiguous.
Value put(std::int64_t i) { return Value(static_cast<long long>(i)); }
Value put(double d) { return Value(d); }
// An empty optional becomes a none Value, which get_OptPath turns back into nullopt.
Value put(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// An entry (Int, count, 3) would become field_Int("count", 3), and the trailing comma lets the
// entries follow each other inside the braces.
#define TARVIK_CONFIG_FIELD(kind, name, dflt) field_##kind(#name, dflt),
#define TARVIK_CONFIG_SCHEMA(key, Model, FIELDS)                                              \
  const model::Schema& schema_##key() {                                                         \
    static const model::Schema s{#Model, true, {FIELDS(TARVIK_CONFIG_FIELD)}, {}};            \
    return s;                                                                               \
  }
TARVIK_CONFIG_SECTIONS(TARVIK_CONFIG_SCHEMA)
#undef TARVIK_CONFIG_SCHEMA
#undef TARVIK_CONFIG_FIELD

struct File {
  // May be null after a failed open; the destructor closes the file on the throwing paths as well.
  std::FILE* f;
  ~File() {
    if (f) std::fclose(f);
  }
};

}  // namespace

// An empty result means accepted; otherwise it is the end of a message, which quotes the refused
// text.
std::string host_problem(std::string_view text) {
  if (system::net::is_drone_address(text)) return {};
  return std::string("must be ") + system::net::kAddressRule + ", got " + model::describe(Value(std::string(text)));
}

const model::Schema& config_model() {
  static const model::Schema s{"ConfigModel", true, {}, "Frozen base of the configuration models."};
  return s;
}

std::span<const Section> sections() {
#define TARVIK_CONFIG_SECTION_ROW(key, Model, FIELDS) Section{#key, &schema_##key()},
  static const std::array rows{TARVIK_CONFIG_SECTIONS(TARVIK_CONFIG_SECTION_ROW)};
#undef TARVIK_CONFIG_SECTION_ROW
  // The span points into the static array and so stays valid. Its order is that of the section
  // list, which the fields of the whole schema and the reading of the files follow.
  return rows;
}

const model::Schema& drone_config() {
  static const model::Schema s = [] {
    model::Schema schema{"DroneConfig", true, {}, "The whole configuration, one section per field."};
    for (const Section& sec : sections())
      schema.fields.push_back(model::model_field(std::string(sec.key), *sec.schema).make(model::Factory::Model));
    return schema;
  }();
  return s;
}

// Worded like Python's OSError: error 2 for c/a.json gives "[Errno 2] No such file or directory:
// 'c/a.json'". The base is initialized first, so `path` is still whole there and is moved from
// only afterwards.
FileError::FileError(std::string path, int error_number)
    : Error(ErrorKind::OS, "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
                               path + "'"),
      path_(std::move(path)),
      errno_(error_number) {}

Value read_section_file(const std::string& dir, std::string_view key) {
  std::string path = dir + "/" + std::string(key) + ".json";
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) throw FileError(path, errno);
  std::string content;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.f)) > 0) content.append(buf, n);
  // fread gives 0 at the end and on an error alike, so only ferror tells a short file from a
  // failed one. EIO stands in when errno was left at 0.
  if (std::ferror(file.f)) throw FileError(path, errno ? errno : EIO);
  try {
    return json::parse_file(content);
  } catch (const ValueError& e) {
    // The parser knows only the content, so the path is put in front to tell which section's file
    // is wrong.
    throw ValueError(path + ": " + e.what());
  }
}

// Each section needs its file: the first that can't be read or parsed throws, and the sections
// read so far are dropped.
Map read_section_files(const std::string& dir) {
  Map out;
  for (const Section& sec : sections()) out.set(Value(std::string(sec.key)), read_section_file(dir, sec.key));
  return out;
}

DroneConfig from_values(const Map& input) {
  // Has to come first: the lookups and typed getters below rely on every section and field being
  // there with its declared kind.
  model::Record record = model::validate(drone_config(), input);
  DroneConfig out;
#define TARVIK_CONFIG_GET(kind, name, dflt) section.name = get_##kind(values.at(Value(#name)));
#define TARVIK_CONFIG_FILL(key, Model, FIELDS)                      \
  {                                                                 \
    const Map& values = record.values.at(Value(#key)).as_map();     \
    Model& section = out.key;                                       \
    FIELDS(TARVIK_CONFIG_GET)                                       \
  }
  TARVIK_CONFIG_SECTIONS(TARVIK_CONFIG_FILL)
#undef TARVIK_CONFIG_FILL
#undef TARVIK_CONFIG_GET
  return out;
}

// The inverse of from_values, without validation: values changed in the struct since loading are
// written as they are.
Map to_values(const DroneConfig& config) {
  Map out;
#define TARVIK_CONFIG_PUT(kind, name, dflt) values.set(Value(#name), put(section.name));
#define TARVIK_CONFIG_DUMP(key, Model, FIELDS) \
  {                                            \
    Map values;                                \
    const Model& section = config.key;         \
    FIELDS(TARVIK_CONFIG_PUT)                  \
    out.set(Value(#key), Value(std::move(values))); \
  }
  TARVIK_CONFIG_SECTIONS(TARVIK_CONFIG_DUMP)
#undef TARVIK_CONFIG_DUMP
#undef TARVIK_CONFIG_PUT
  return out;
}

DroneConfig load(const std::string& dir) { return from_values(read_section_files(dir)); }

}  // namespace tarvik::config
