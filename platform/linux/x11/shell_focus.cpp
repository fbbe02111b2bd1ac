#include "platform/linux/x11/shell_focus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace platform::x11 {
namespace {

constexpr const char* kBusName = "com.kalvori.localwardhost.ShellFocus";
constexpr const char* kObjectPath = "/com/kalvori/localwardhost/ShellFocus";
constexpr const char* kInterface = "com.kalvori.localwardhost.ShellFocus";

// A session bus is there to connect to: its address is named, or the runtime folder holds it.
// Without one GLib would try to start a bus of its own through X11.
bool haveSessionBus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

class GioShellFocus final : public ShellFocus {
 public:
  GioShellFocus(GDBusProxy* proxy, std::function<void()> changed) : proxy_(proxy), changed_(std::move(changed)) {
    g_signal_connect(proxy_, "g-properties-changed", G_CALLBACK(&GioShellFocus::onProperties), this);
    g_signal_connect(proxy_, "notify::g-name-owner", G_CALLBACK(&GioShellFocus::onOwner), this);
  }
  ~GioShellFocus() override {
    g_signal_handlers_disconnect_by_data(proxy_, this);
    g_object_unref(proxy_);
  }

  bool available() const override {
    gchar* owner = g_dbus_proxy_get_name_owner(proxy_);
    const bool present = owner != nullptr;
    g_free(owner);
    return present;
  }

  pid_t focusedPid() const override {
    if (!available()) return 0;
    GVariant* value = g_dbus_proxy_get_cached_property(proxy_, "FocusedPid");
    if (!value) return 0;
    pid_t pid = 0;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      const guint32 raw = g_variant_get_uint32(value);
      if (raw <= 0x7fffffff) pid = static_cast<pid_t>(raw);
    }
    g_variant_unref(value);
    return pid;
  }

 private:
  static void onProperties(GDBusProxy*, GVariant*, const gchar* const*, gpointer self) {
    static_cast<GioShellFocus*>(self)->notify();
  }
  static void onOwner(GObject*, GParamSpec*, gpointer self) { static_cast<GioShellFocus*>(self)->notify(); }
  void notify() {
    if (changed_) changed_();
  }

  GDBusProxy* proxy_;
  std::function<void()> changed_;
};

}  // namespace

std::unique_ptr<ShellFocus> ShellFocus::watch(std::function<void()> changed) {
  if (!haveSessionBus()) return nullptr;
  GError* error = nullptr;
  // Not started on demand: the Shell runs the extension or nothing does. The proxy follows the
  // name, so a Shell that starts (or restarts) later is seen.
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                                                    kBusName, kObjectPath, kInterface, nullptr, &error);
  if (!proxy) {
    platform::log(std::string("[Desktop] no session bus for GNOME Shell's focus: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::make_unique<GioShellFocus>(proxy, std::move(changed));
}

}  // namespace platform::x11
