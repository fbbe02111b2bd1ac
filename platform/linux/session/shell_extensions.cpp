// GNOME Shell's extension lists in GSettings. The Shell follows enabled-extensions while it runs, so
// an extension that was installed before the Shell started is loaded as soon as it is added; one
// installed later loads at the next login (Wayland) or Shell restart (X11).
#include <gio/gio.h>
#include <glib.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/session/linux_desktop_extensions.h"

namespace platform::session {
namespace {

constexpr const char* kShellSchema = "org.gnome.shell";
constexpr const char* kEnabledKey = "enabled-extensions";
constexpr const char* kDisabledKey = "disabled-extensions";

std::vector<std::string> strings(GSettings* settings, const char* key) {
  std::vector<std::string> out;
  gchar** values = g_settings_get_strv(settings, key);
  for (gchar** v = values; v && *v; ++v) out.emplace_back(*v);
  g_strfreev(values);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class ShellExtensions : public DesktopExtensions {
 public:
  explicit ShellExtensions(ShellExtensionOptions options) : options_(std::move(options)) {}

  ExtensionResult enable(const std::string& uuid) override {
    using Outcome = ExtensionResult::Outcome;
    // An extension's name is one folder name: nothing that could reach outside the folders.
    if (uuid.empty() || uuid.find('/') != std::string::npos || uuid == "." || uuid == "..")
      return {Outcome::NotInstalled, "\"" + uuid + "\" is no extension name"};
    const bool installed = std::any_of(options_.extensionFolders.begin(), options_.extensionFolders.end(),
                                       [&](const std::string& folder) {
                                         return isFile(folder + "/" + uuid + "/metadata.json");
                                       });
    if (!installed) return {Outcome::NotInstalled, uuid + " is not installed"};

    GSettingsSchemaSource* source = nullptr;
    GSettingsSchemaSource* own = nullptr;
    if (options_.schemaDirectory) {
      own = g_settings_schema_source_new_from_directory(options_.schemaDirectory->c_str(), nullptr, TRUE, nullptr);
      source = own;
    } else {
      source = g_settings_schema_source_get_default();
    }
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kShellSchema, TRUE) : nullptr;
    if (own) g_settings_schema_source_unref(own);
    if (!schema || !g_settings_schema_has_key(schema, kEnabledKey)) {
      if (schema) g_settings_schema_unref(schema);
      return {Outcome::Unavailable, "no GNOME Shell settings on this desktop"};
    }
    const bool hasDisabledKey = g_settings_schema_has_key(schema, kDisabledKey);
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);

    ExtensionResult result;
    std::vector<std::string> enabled = strings(settings, kEnabledKey);
    if (contains(enabled, uuid)) {
      result = {Outcome::AlreadyEnabled, uuid + " is enabled"};
    } else if (hasDisabledKey && contains(strings(settings, kDisabledKey), uuid)) {
      result = {Outcome::LeftDisabled, uuid + " was turned off by the user: left off"};
    } else {
      enabled.push_back(uuid);
      std::vector<const gchar*> values;
      for (const auto& value : enabled) values.push_back(value.c_str());
      values.push_back(nullptr);
      if (g_settings_set_strv(settings, kEnabledKey, values.data())) {
        g_settings_sync();  // the write reaches dconf before this returns
        result = {Outcome::Enabled, uuid + " enabled for this user"};
      } else {
        result = {Outcome::Unavailable, "the Shell's list of extensions is not writable"};
      }
    }
    g_object_unref(settings);
    return result;
  }

 private:
  ShellExtensionOptions options_;
};

}  // namespace

std::unique_ptr<DesktopExtensions> makeShellExtensions(ShellExtensionOptions options) {
  return std::make_unique<ShellExtensions>(std::move(options));
}

}  // namespace platform::session

namespace platform {

DesktopExtensions& DesktopExtensions::shared() {
  static const std::unique_ptr<DesktopExtensions> instance = session::makeShellExtensions({});
  return *instance;
}

}  // namespace platform
