// Symbolic hot keys over GSettings: the only file that talks to GIO. Each of the five screenshot
// hot keys stands for the GNOME bindings that do the same; disabling one saves the user's values in
// the state file first, then empties the bindings, so that a crash between the two loses nothing.
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/linux/session/linux_symbolic_hot_keys.h"
#include "platform/log.h"

namespace platform::session {
namespace {

constexpr const char* kShellKeys = "org.gnome.shell.keybindings";
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";

// Which GNOME bindings each hot key stands for. Whichever schema the desktop has is used (both when
// both hold such keys); a key without bindings on this desktop is kept in the state file only.
struct Binding {
  int hotKey;
  const char* schema;
  const char* key;
};
constexpr Binding kBindings[] = {
    // GNOME 42 and later (Debian 12 ships 43): the shell's keybindings. Its screenshot of the screen
    // both saves and copies, so 29 and 31 have no binding of their own there.
    {28, kShellKeys, "screenshot"},                // 28: picture of the screen
    {30, kShellKeys, "screenshot-window"},         // 30: picture of a window
    {184, kShellKeys, "show-screenshot-ui"},       // 184: the screenshot interface (area selection)
    {184, kShellKeys, "show-screen-recording-ui"}, // 184: the screen-recording interface
    // Older GNOME: the settings daemon's media keys.
    {28, kMediaKeys, "screenshot"},                // 28: picture of the screen to a file
    {29, kMediaKeys, "screenshot-clip"},           // 29: picture of the screen to the clipboard
    {30, kMediaKeys, "area-screenshot"},           // 30: picture of an area to a file
    {30, kMediaKeys, "window-screenshot"},         // 30: picture of a window to a file
    {31, kMediaKeys, "area-screenshot-clip"},      // 31: picture of an area to the clipboard
    {31, kMediaKeys, "window-screenshot-clip"},    // 31: picture of a window to the clipboard
    {184, kMediaKeys, "screencast"},               // 184: screen recording
};

// State-file groups: the saved value of each binding ("<schema>/<key>"), and the disabled hot keys.
constexpr const char* kSavedGroup = "saved";
constexpr const char* kDisabledGroup = "disabled";
// The saved value of a binding the user never set: enabling resets it to follow the default.
constexpr const char* kDefaultValue = "default";

struct ActiveBinding {
  int hotKey;
  std::string id;  // "<schema>/<key>"
  GSettings* settings;
  std::string key;
  const GVariantType* type;
  // Known to hold no accelerator since this process emptied it: set by clear(), reset by the
  // settings' change notification and by every write of this process that gives it a value.
  bool knownEmpty = false;
};

class GSettingsHotKeys : public SymbolicHotKeys {
 public:
  explicit GSettingsHotKeys(HotKeyOptions options) : stateFile_(std::move(options.stateFile)) {
    GSettingsSchemaSource* source = nullptr;
    if (options.schemaDirectory) {
      // A folder without compiled schemas is a desktop without any: the state file alone serves.
      ownSource_ = g_settings_schema_source_new_from_directory(options.schemaDirectory->c_str(), nullptr, TRUE, nullptr);
      source = ownSource_;
    } else {
      source = g_settings_schema_source_get_default();
    }
    for (const auto& binding : kBindings) {
      if (!source) break;
      GSettingsSchema* schema = g_settings_schema_source_lookup(source, binding.schema, TRUE);
      if (!schema) continue;
      if (g_settings_schema_has_key(schema, binding.key)) {
        GSettings* settings = settingsFor(schema);
        GSettingsSchemaKey* key = g_settings_schema_get_key(schema, binding.key);
        const GVariantType* type = g_settings_schema_key_get_value_type(key);
        // Bindings are lists of accelerators ("as"); old releases kept one accelerator ("s").
        if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY) || g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
          active_.push_back({binding.hotKey, std::string(binding.schema) + "/" + binding.key, settings,
                             binding.key, g_variant_type_equal(type, G_VARIANT_TYPE_STRING) ? G_VARIANT_TYPE_STRING
                                                                                          : G_VARIANT_TYPE_STRING_ARRAY});
        }
        g_settings_schema_key_unref(key);
      }
      g_settings_schema_unref(schema);
    }
    // Disabling is repeated every third of a second; a binding this process emptied is read again
    // only once the settings report a change of it (the user or another program gave it a value).
    for (auto& [name, settings] : settings_) {
      g_signal_connect(settings, "changed", G_CALLBACK(&GSettingsHotKeys::onChanged), this);
    }
  }

  ~GSettingsHotKeys() override {
    for (auto& [name, settings] : settings_) {
      g_signal_handlers_disconnect_by_data(settings, this);
      g_object_unref(settings);
    }
    if (ownSource_) g_settings_schema_source_unref(ownSource_);
    if (cached_) g_key_file_unref(cached_);
  }

  void setEnabled(int hotKey, bool enabled) override { update(hotKey, enabled, true); }

  void setKeysEnabled(std::span<const int> hotKeys, bool enabled) override {
    // Whether the state file changed is asked before the first key only: a change by another process
    // during these microseconds counts as one made right after them.
    bool lookAtFile = true;
    for (int key : hotKeys) {
      update(key, enabled, lookAtFile);
      lookAtFile = false;
    }
  }

  bool isEnabled(int hotKey) override {
    GKeyFile* state = load();
    const bool disabled = g_key_file_has_key(state, kDisabledGroup, std::to_string(hotKey).c_str(), nullptr);
    g_key_file_unref(state);
    return !disabled;
  }

  int restoreSaved() override {
    GKeyFile* state = load();
    std::vector<int> keys;
    gsize count = 0;
    if (gchar** names = g_key_file_get_keys(state, kDisabledGroup, &count, nullptr)) {
      for (gsize i = 0; i < count; ++i) keys.push_back(std::atoi(names[i]));
      g_strfreev(names);
    }
    // Saved bindings without a disabled mark (a crash between the two writes) are restored too.
    for (const auto& binding : active_) {
      if (g_key_file_has_key(state, kSavedGroup, binding.id.c_str(), nullptr)) keys.push_back(binding.hotKey);
    }
    g_key_file_unref(state);
    int restored = 0;
    std::vector<int> done;
    for (int key : keys) {
      if (std::find(done.begin(), done.end(), key) != done.end()) continue;
      done.push_back(key);
      setEnabled(key, true);
      ++restored;
    }
    return restored;
  }

 private:
  // Disables or enables one hot key; the state file is looked at first when `lookAtFile` (else its
  // cached copy serves, unless this process wrote it since).
  void update(int hotKey, bool enabled, bool lookAtFile) {
    // The state file is what other processes share: its cached copy is used while unchanged.
    GKeyFile* state = load(lookAtFile);
    bool wrote = false;
    bool stateChanged = false;
    const std::string number = std::to_string(hotKey);
    if (enabled) {
      for (auto& binding : active_) {
        if (binding.hotKey != hotKey) continue;
        gchar* saved = g_key_file_get_string(state, kSavedGroup, binding.id.c_str(), nullptr);
        if (!saved) continue;
        restore(binding, saved);
        wrote = true;
        g_free(saved);
        g_key_file_remove_key(state, kSavedGroup, binding.id.c_str(), nullptr);
        stateChanged = true;
      }
      if (g_key_file_has_key(state, kDisabledGroup, number.c_str(), nullptr)) {
        g_key_file_remove_key(state, kDisabledGroup, number.c_str(), nullptr);
        stateChanged = true;
      }
      if (stateChanged) save(state);
    } else {
      // Save first: the bindings are changed only once the user's values are on disk.
      for (const auto& binding : active_) {
        if (binding.hotKey != hotKey || g_key_file_has_key(state, kSavedGroup, binding.id.c_str(), nullptr)) continue;
        GVariant* user = g_settings_get_user_value(binding.settings, binding.key.c_str());
        gchar* text = user ? g_variant_print(user, TRUE) : nullptr;
        g_key_file_set_string(state, kSavedGroup, binding.id.c_str(), text ? text : kDefaultValue);
        g_free(text);
        if (user) g_variant_unref(user);
        stateChanged = true;
      }
      if (!g_key_file_has_key(state, kDisabledGroup, number.c_str(), nullptr)) {
        g_key_file_set_boolean(state, kDisabledGroup, number.c_str(), TRUE);
        stateChanged = true;
      }
      if (stateChanged && !save(state)) {
        g_key_file_unref(state);
        return;  // without the saved values on disk the bindings stay as they are
      }
      for (auto& binding : active_) {
        if (binding.hotKey == hotKey) wrote = clear(binding) || wrote;
      }
    }
    g_key_file_unref(state);
    if (wrote) g_settings_sync();
  }


  GSettings* settingsFor(GSettingsSchema* schema) {
    const std::string id = g_settings_schema_get_id(schema);
    auto found = settings_.find(id);
    if (found != settings_.end()) return found->second;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    settings_.emplace(id, settings);
    return settings;
  }

  static GVariant* emptyValue(const ActiveBinding& binding) {
    if (g_variant_type_equal(binding.type, G_VARIANT_TYPE_STRING)) return g_variant_new_string("");
    return g_variant_new_strv(nullptr, 0);
  }

  // Empties the binding; whether it wrote.
  bool clear(ActiveBinding& binding) {
    if (binding.knownEmpty) return false;
    GVariant* empty = g_variant_ref_sink(emptyValue(binding));
    GVariant* current = g_settings_get_value(binding.settings, binding.key.c_str());
    // Written only when it differs: the guards disable every third of a second.
    const bool differs = !g_variant_equal(current, empty);
    if (differs) g_settings_set_value(binding.settings, binding.key.c_str(), empty);
    g_variant_unref(current);
    g_variant_unref(empty);
    // Set after the write: the write's own change notification may come at once.
    binding.knownEmpty = true;
    return differs;
  }

  static void onChanged(GSettings* settings, const gchar* key, gpointer self) {
    for (auto& binding : static_cast<GSettingsHotKeys*>(self)->active_) {
      if (binding.settings == settings && binding.key == key) binding.knownEmpty = false;
    }
  }

  void restore(ActiveBinding& binding, const char* saved) {
    binding.knownEmpty = false;
    if (std::string(saved) == kDefaultValue) {
      g_settings_reset(binding.settings, binding.key.c_str());
      return;
    }
    GError* error = nullptr;
    GVariant* value = g_variant_parse(binding.type, saved, nullptr, nullptr, &error);
    if (!value) {
      platform::log("[HotKeys] saved binding of " + binding.id + " is unreadable (" + error->message +
                    "); it follows the default again");
      g_error_free(error);
      g_settings_reset(binding.settings, binding.key.c_str());
      return;
    }
    g_settings_set_value(binding.settings, binding.key.c_str(), value);  // takes the floating reference
  }

  // Identifies one version of the state file; the guards ask every third of a second, and the file
  // is read again only when another process (or the user) changed it.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const {
    struct stat st {};
    if (::stat(stateFile_.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  // The state (a reference the caller releases): the cached copy while the file is unchanged, or
  // without looking at the file when `lookAtFile` is false and a copy is cached.
  GKeyFile* load(bool lookAtFile = true) {
    if (cached_ && !lookAtFile) return g_key_file_ref(cached_);
    const Stamp now = stamp();
    if (!cached_ || !(now == cachedStamp_)) {
      if (cached_) g_key_file_unref(cached_);
      cached_ = g_key_file_new();
      // A missing file is the state "nothing disabled"; an unreadable one is treated the same.
      if (now.exists) g_key_file_load_from_file(cached_, stateFile_.c_str(), G_KEY_FILE_NONE, nullptr);
      cachedStamp_ = now;
    }
    return g_key_file_ref(cached_);
  }

  bool save(GKeyFile* state) {
    // Whatever happens below, the next load reads the file again.
    if (cached_) g_key_file_unref(cached_);
    cached_ = nullptr;
    gsize count = 0;
    bool empty = true;
    for (const char* group : {kSavedGroup, kDisabledGroup}) {
      if (gchar** keys = g_key_file_get_keys(state, group, &count, nullptr)) {
        if (count > 0) empty = false;
        g_strfreev(keys);
      }
    }
    if (empty) {
      g_remove(stateFile_.c_str());
      return true;
    }
    gchar* folder = g_path_get_dirname(stateFile_.c_str());
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    GError* error = nullptr;
    // Written to a temporary file and renamed: the file is always whole.
    if (!g_key_file_save_to_file(state, stateFile_.c_str(), &error)) {
      platform::log("[HotKeys] cannot write " + stateFile_ + ": " + error->message);
      g_error_free(error);
      return false;
    }
    return true;
  }

  std::string stateFile_;
  std::vector<ActiveBinding> active_;
  std::map<std::string, GSettings*> settings_;
  GSettingsSchemaSource* ownSource_ = nullptr;
  GKeyFile* cached_ = nullptr;
  Stamp cachedStamp_;
};

}  // namespace

std::string defaultHotKeyStateFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string base = state && *state == '/' ? std::string(state) : homeDirectory() + "/.local/state";
  return base + "/wardhost/symbolic-hot-keys";
}

std::unique_ptr<SymbolicHotKeys> makeGSettingsHotKeys(HotKeyOptions options) {
  if (options.stateFile.empty()) options.stateFile = defaultHotKeyStateFile();
  return std::make_unique<GSettingsHotKeys>(std::move(options));
}

}  // namespace platform::session

namespace platform {

SymbolicHotKeys& SymbolicHotKeys::shared() {
  static auto* keys = session::makeGSettingsHotKeys({}).release();
  return *keys;
}

}  // namespace platform
