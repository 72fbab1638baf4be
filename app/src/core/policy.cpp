// Reading policy.json and settings.json, and applying or changing the autostart entry.
#include "app/src/core/policy.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <variant>

#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

// Turns the text of policy.json and settings.json into typed values and changes the autostart
// entry. Loaders pass a path to read_text_file and the text to a parser that works on the string
// alone, so absent, non-UTF-8 and invalid input end in the same fallback. Policy fields come from
// one member table; the autostart choice and the window settings share one file, written through
// write_settings_members, which merges into what is there. The policy's lock is checked before the
// user's choice is read or changed.
std::optional<std::string> read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(data)) return std::nullopt;
  return data;
}

// Sets `members` in settings.json and keeps the others; a file that is not a JSON object starts
// afresh. Written beside and renamed over, so a crash leaves the old file or the new one. Failures
// are ignored: the settings are a convenience.
void write_settings_members(const fs::path& file, const json::Value& members) {
  json::Value doc = json::Value::object();
  if (auto text = read_text_file(file)) {
    if (auto parsed = json::parse_strict(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  // Replaces a member whole: a new "window" object takes the place of the old one, with no merging
  // inside it.
  for (const auto& [key, value] : members.items()) doc[key] = value;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fs::path partial = file;
  // Appends to the whole file name, giving "settings.json.novo" in the same directory, so the
  // rename stays within one volume.
  partial += ".novo";
  {
    // The inner scope closes the stream before the rename; Windows can refuse to rename a file
    // that is still open.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << doc.dump(2);
    // A full disk may show only at the flush, so the target is replaced only after it succeeds.
    // The stream is closed first because the partial file is then deleted.
    if (!out.flush()) {
      out.close();
      fs::remove(partial, ec);
      return;
    }
  }
  fs::rename(partial, file, ec);
  if (ec) fs::remove(partial, ec);
}

// The one list of policy.json's members: parse_policy reads these, and nothing else.
struct PolicyMember {
  std::string_view key;
  // The pointer's type decides which JSON type the member takes, so a key and its type cannot
  // drift apart.
  std::variant<std::string Policy::*, bool Policy::*> field;
};
// The 7 must match the list: a longer list does not compile, while a larger number leaves an entry
// with an empty key and a null member pointer.
constexpr std::array<PolicyMember, 7> kPolicyMembers = {{
    {"server_host", &Policy::server_host},
    {"server_ip", &Policy::server_ip},
    {"enable_tunnel", &Policy::enable_tunnel},
    {"enable_cloud", &Policy::enable_cloud},
    {"cloud_url", &Policy::cloud_url},
    {"autostart", &Policy::autostart},
    {"lock_autostart", &Policy::lock_autostart},
}};

}  // namespace

// Designated initialisers must follow the order in which the struct declares its fields.
Policy Policy::defaults() {
  return Policy{
      .server_host = std::string(build::SERVER_HOST),
      .server_ip = std::string(build::SERVER_IP),
      .enable_tunnel = true,
      .enable_cloud = true,
      .cloud_url = std::string(build::CLOUD_URL),
      .autostart = true,
      .lock_autostart = true,
  };
}

// Reads over a copy of the defaults, so a member left out keeps its default. A single bad member
// discards the whole copy, so a policy is never half applied: a good server_host beside a
// non-boolean autostart yields the defaults for both.
Policy parse_policy(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Policy::defaults();
  Policy policy = Policy::defaults();
  json::ObjectReader reader(*doc);
  for (const PolicyMember& member : kPolicyMembers)
    std::visit([&](auto field) { reader.optional(member.key, policy.*field); }, member.field);
  return reader.ok() ? policy : Policy::defaults();
}

// The array is a function-local static because the returned span only points at it and must
// outlive the call.
std::span<const PolicyKeyForTest> policy_keys_for_test() {
  static const auto keys = [] {
    std::array<PolicyKeyForTest, kPolicyMembers.size()> out{};
    for (std::size_t i = 0; i < kPolicyMembers.size(); ++i)
      out[i] = {kPolicyMembers[i].key,
                std::holds_alternative<bool Policy::*>(kPolicyMembers[i].field) ? "boolean" : "string"};
    return out;
  }();
  return keys;
}

Policy load_policy_from(const fs::path& file) {
  auto text = read_text_file(file);
  return text ? parse_policy(*text) : Policy::defaults();
}

Policy load_policy() { return load_policy_from(data_dir() / "policy.json"); }

// Invalid text, a missing key and null all give none, so callers cannot tell them apart and fall
// back alike.
std::optional<bool> parse_settings(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  std::optional<bool> choice;
  json::ObjectReader reader(*doc);
  reader.nullable("autostart", choice);
  return reader.ok() ? choice : std::nullopt;
}

std::optional<bool> read_settings_from(const fs::path& file) {
  auto text = read_text_file(file);
  return text ? parse_settings(*text) : std::nullopt;
}

fs::path settings_file() { return settings_dir() / "settings.json"; }

std::optional<bool> read_settings() { return read_settings_from(settings_file()); }

// With the lock set, the settings file is not even opened. Unlocked, with policy autostart true
// and a stored false, wanted becomes false and the entry is disabled.
void apply_autostart(const Policy& policy, Autostart& autostart, const fs::path& settings) {
  bool wanted = policy.autostart;
  if (!policy.lock_autostart) wanted = read_settings_from(settings).value_or(policy.autostart);
  (void)(wanted ? autostart.enable() : autostart.disable());
}

void apply_autostart(const Policy& policy, Autostart& autostart) {
  apply_autostart(policy, autostart, settings_file());
}

// Changes the entry first and records the choice only on success, so a failed change does not
// leave a choice in the file that the next start would apply.
std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart, bool enabled,
                                               const fs::path& settings) {
  if (policy.lock_autostart) return std::unexpected(std::string(AUTOSTART_LOCKED_MESSAGE));
  auto changed = enabled ? autostart.enable() : autostart.disable();
  if (!changed) return std::unexpected(changed.error());
  // Holds just the one member, so the stored window and zoom survive the merge.
  json::Value members = json::Value::object();
  members["autostart"] = enabled;
  write_settings_members(settings, members);
  return {};
}

std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart, bool enabled) {
  return set_autostart(policy, autostart, enabled, settings_file());
}

// A failed query reads as disabled; the error itself is dropped here.
bool autostart_enabled(Autostart& autostart) { return autostart.is_enabled().value_or(false); }

// Judges "window" and "zoom" separately: a bad one stays empty in the result without spoiling the
// other.
WindowSettings parse_window_settings(std::string_view text) {
  WindowSettings out;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return out;
  if (auto it = doc->find("window"); it != doc->end() && it->is_object()) {
    WindowPlace place;
    json::ObjectReader reader(*it);
    reader.required("x", place.x);
    reader.required("y", place.y);
    reader.required("width", place.width);
    reader.required("height", place.height);
    reader.optional("maximized", place.maximized);
    // Screens up to a few monitors wide; anything else is not a place the window was in.
    constexpr std::int64_t FAR = 100000;
    // Negative positions are valid, since a monitor may lie left of or above the primary one: x =
    // -1920 passes. A width of 99 fails and drops the whole place.
    const bool sane = place.x > -FAR && place.x < FAR && place.y > -FAR && place.y < FAR &&
                      place.width >= 100 && place.width < FAR && place.height >= 100 && place.height < FAR;
    if (reader.ok() && sane) out.place = place;
  }
  if (auto it = doc->find("zoom"); it != doc->end() && it->is_number()) {
    const double zoom = it->get<double>();
    // Out-of-range values are dropped, not clamped: 3.0 gives no zoom, while exactly 0.5 and 2.0
    // are kept.
    if (zoom >= ZOOM_MIN && zoom <= ZOOM_MAX) out.zoom = zoom;
  }
  return out;
}

WindowSettings read_window_settings(const fs::path& file) {
  auto text = read_text_file(file);
  return text ? parse_window_settings(*text) : WindowSettings{};
}

// An empty optional adds no member, so the file keeps its earlier value; this function cannot
// erase one.
void write_window_settings(const fs::path& file, const WindowSettings& settings) {
  json::Value members = json::Value::object();
  if (const auto& p = settings.place) {
    json::Value place = json::Value::object();
    place["x"] = p->x;
    place["y"] = p->y;
    place["width"] = p->width;
    place["height"] = p->height;
    place["maximized"] = p->maximized;
    members["window"] = std::move(place);
  }
  if (settings.zoom) members["zoom"] = *settings.zoom;
  write_settings_members(file, members);
}

// Only the sign of step counts; each call moves one entry. A current value between entries goes to
// its neighbour: from 1.2, up gives 1.25 and down gives 1.1. At the ends it stays at 2.0 or 0.5.
double next_zoom(double current, int step) {
  static constexpr std::array<double, 11> STEPS = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
  if (step == 0) return 1.0;
  if (step > 0) {
    for (const double s : STEPS)
      if (s > current + 0.001) return s;
    return STEPS.back();
  }
  for (auto it = STEPS.rbegin(); it != STEPS.rend(); ++it)
    if (*it < current - 0.001) return *it;
  return STEPS.front();
}

}  // namespace tavo
