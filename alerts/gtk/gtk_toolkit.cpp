// GTK 3 windows for the alerts: a fixed-size window with the ESAlert view laid out at the view's
// point positions, and a GtkMessageDialog for message alerts. Window wishes become window-manager
// hints through window_hints.h.
#include "alerts/gtk/gtk_toolkit.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/window_hints.h"
#include "platform/log.h"

namespace alerts {
namespace {

// Every text of the alerts is Korean. A Hangul face first, so that Latin letters between Korean
// words come from the same face and the lines read evenly; Noto's CJK face serves where Nanum is
// not installed.
constexpr const char* kFontFamilies = R"("NanumGothic", "Noto Sans CJK KR", sans-serif)";

// Font sizes of the message alert, in pixels.
constexpr int kMessageTextSize = 16;      // bold
constexpr int kInformativeTextSize = 14;

std::string programTag() {
  const char* name = g_get_prgname();
  return std::string("[") + (name ? name : "alert") + "] ";
}

std::string cssColour(const Colour& colour) {
  auto component = [](double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255)); };
  char text[32];
  std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", component(colour.red), component(colour.green),
                component(colour.blue));
  return text;
}

// Adds a style sheet for the whole screen, above the theme.
void addStyleSheet(const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), &error)) {
    platform::log(programTag() + "style sheet not loaded: " + (error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Size, close refusal, stacking and workspace wishes. Called before the window is shown; the Motif
// hints need the realized window.
void applyHints(GtkWindow* window, const WindowManagerHints& hints) {
  gtk_window_set_decorated(window, hints.titleBar);
  gtk_window_set_resizable(window, hints.canResize);
  gtk_window_set_deletable(window, hints.canClose);
  gtk_window_set_keep_above(window, hints.keepAbove);
  gtk_window_set_modal(window, hints.modal);
  if (hints.sticky) gtk_window_stick(window);
  // Returning TRUE from delete-event keeps the window: a close request through the window
  // manager's protocol (WM_DELETE_WINDOW, or _NET_CLOSE_WINDOW relayed as one) changes nothing.
  if (!hints.canClose) g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);

  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  int functions = GDK_FUNC_MOVE;
  int decorations = hints.titleBar ? GDK_DECOR_BORDER | GDK_DECOR_TITLE : 0;
  if (hints.canResize) {
    functions |= GDK_FUNC_RESIZE;
    decorations |= GDK_DECOR_RESIZEH;
  }
  if (hints.canMinimize) {
    functions |= GDK_FUNC_MINIMIZE;
    decorations |= GDK_DECOR_MINIMIZE;
  }
  if (hints.canMaximize) {
    functions |= GDK_FUNC_MAXIMIZE;
    decorations |= GDK_DECOR_MAXIMIZE;
  }
  if (hints.canClose) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdkWindow, static_cast<GdkWMFunction>(functions));
  gdk_window_set_decorations(gdkWindow, static_cast<GdkWMDecoration>(decorations));
}

// The logo picture scaled to its frame at the screen's scale factor, or null when it cannot be read.
GtkWidget* logoImage(const ESAlertView& view, int scale) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(view.logoPath.c_str(), view.logoWidth * scale,
                                                        view.logoHeight * scale, FALSE, &error);
  if (!pixbuf) {
    platform::log(programTag() + "image resource \"logo\" not shown: " + (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return nullptr;
  }
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, scale, nullptr);
  GtkWidget* image = gtk_image_new_from_surface(surface);
  cairo_surface_destroy(surface);
  g_object_unref(pixbuf);
  gtk_widget_set_size_request(image, view.logoWidth, view.logoHeight);
  return image;
}

GtkWidget* plainLabel(const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(text.c_str());  // plain text: no markup is interpreted
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
  return label;
}

std::string esAlertStyleSheet(const ESAlertView& view) {
  char css[1536];
  const std::string colour = cssColour(view.buttonColour);
  const std::string textColour = cssColour(view.buttonTextColour);
  std::snprintf(
      css, sizeof css,
      "* { font-family: %s; }\n"
      "#es-alert-heading { font-size: %dpx; font-weight: bold; }\n"
      "#es-alert-instructions { font-size: %dpx; font-weight: normal; }\n"
      "#es-alert-button { background-image: none; background-color: %s; border: none; border-radius: %gpx;\n"
      "  box-shadow: none; text-shadow: none; padding: 0; min-width: 0; min-height: 0;\n"
      "  outline-color: alpha(%s, 0.6); -gtk-outline-radius: %gpx; }\n"
      "#es-alert-button:hover { background-image: linear-gradient(alpha(white, 0.12), alpha(white, 0.12)); }\n"
      "#es-alert-button:active { background-image: linear-gradient(alpha(black, 0.18), alpha(black, 0.18)); }\n"
      "#es-alert-button label { color: %s; font-size: %dpx; text-shadow: none; }\n",
      kFontFamilies, view.headingSize, view.instructionsSize, colour.c_str(), view.buttonCornerRadius,
      textColour.c_str(), view.buttonCornerRadius, textColour.c_str(), view.buttonTextSize);
  return css;
}

std::string messageAlertStyleSheet() {
  char css[512];
  std::snprintf(css, sizeof css,
                "* { font-family: %s; }\n"
                "#alert-message { font-size: %dpx; font-weight: bold; }\n"
                "#alert-informative { font-size: %dpx; font-weight: normal; }\n",
                kFontFamilies, kMessageTextSize, kInformativeTextSize);
  return css;
}

// The icon name of an alert style (warning 0, informational 1, critical 2) and GTK's message type.
struct AlertAppearance {
  GtkMessageType type;
  const char* iconName;
};
AlertAppearance appearanceOf(int style) {
  switch (style) {
    case kAlertStyleCritical:
      return {GTK_MESSAGE_ERROR, "dialog-error"};
    case 0:
      return {GTK_MESSAGE_WARNING, "dialog-warning"};
    default:
      return {GTK_MESSAGE_INFO, "dialog-information"};
  }
}

class GtkAlertWindow final : public AlertWindow {
 public:
  explicit GtkAlertWindow(GtkWidget* window) : window_(window) {}
  ~GtkAlertWindow() override {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  GtkAlertWindow(const GtkAlertWindow&) = delete;
  GtkAlertWindow& operator=(const GtkAlertWindow&) = delete;

  void center() override {
    const auto area = workArea();
    if (!area) return;
    GtkRequisition size;
    gtk_widget_get_preferred_size(window_, nullptr, &size);
    gtk_window_move(GTK_WINDOW(window_), area->x + (area->width - size.width) / 2,
                    area->y + (area->height - size.height) / 2);
    // A window manager frames the window as it maps it, and a move places the frame's top-left
    // corner: once mapped, the window is centred again with its frame, or it would sit a title
    // bar's height low.
    if (!recentre_) recentre_ = g_signal_connect(window_, "map-event", G_CALLBACK(&GtkAlertWindow::mapped), this);
  }

  void makeKeyAndOrderFront() override { gtk_window_present(GTK_WINDOW(window_)); }

  // Connects the button of the ESAlert view.
  void onButton(GtkWidget* button, std::function<void()> action) {
    onButton_ = std::move(action);
    g_signal_connect(button, "clicked", G_CALLBACK(&GtkAlertWindow::clicked), this);
  }
  // Connects the answers of a message alert.
  void onResponse(std::function<void(int)> action) {
    onResponse_ = std::move(action);
    g_signal_connect(window_, "response", G_CALLBACK(&GtkAlertWindow::responded), this);
  }

 private:
  static void clicked(GtkButton*, gpointer self) {
    auto* window = static_cast<GtkAlertWindow*>(self);
    if (window->onButton_) window->onButton_();
  }
  // Close requests and Escape arrive as negative answers; only a button's answer goes on.
  static void responded(GtkDialog*, gint response, gpointer self) {
    auto* window = static_cast<GtkAlertWindow*>(self);
    if (response >= kFirstButtonReturn && window->onResponse_) window->onResponse_(response);
  }

  // The work area of the primary monitor (else the first).
  std::optional<GdkRectangle> workArea() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return area;
  }

  static gboolean mapped(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* alert = static_cast<GtkAlertWindow*>(self);
    g_signal_handler_disconnect(widget, alert->recentre_);
    alert->recentre_ = 0;
    const auto area = alert->workArea();
    if (!area) return FALSE;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(widget), &frame);
    gtk_window_move(GTK_WINDOW(widget), area->x + (area->width - frame.width) / 2,
                    area->y + (area->height - frame.height) / 2);
    return FALSE;
  }

  GtkWidget* window_;
  gulong recentre_ = 0;
  std::function<void()> onButton_;
  std::function<void(int)> onResponse_;
};

class GtkToolkit final : public AlertToolkit {
 public:
  std::unique_ptr<AlertWindow> createWindow(const WindowLook& look, const ESAlertView& view,
                                            std::function<void()> onButton) override {
    addStyleSheet(esAlertStyleSheet(view));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), look.title.c_str());
    // The buffered backing and the non-opaque window change nothing on screen here: GTK always
    // draws double-buffered, and the view paints every pixel.

    GtkWidget* content = gtk_fixed_new();
    gtk_widget_set_name(content, "es-alert");
    gtk_widget_set_size_request(content, look.contentWidth, look.contentHeight);
    gtk_container_add(GTK_CONTAINER(window), content);

    if (GtkWidget* logo = logoImage(view, gtk_widget_get_scale_factor(window))) {
      gtk_fixed_put(GTK_FIXED(content), logo, view.logoLeading, view.logoTop);
    }

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* heading = plainLabel(view.heading, "es-alert-heading");
    gtk_widget_set_margin_top(heading, view.headingTop);
    gtk_widget_set_margin_bottom(heading, view.headingBottom);
    gtk_widget_set_margin_start(heading, view.headingLeading);
    GtkWidget* instructions = plainLabel(view.instructions, "es-alert-instructions");
    gtk_widget_set_margin_start(instructions, view.instructionsLeading);
    gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), instructions, FALSE, FALSE, 0);
    gtk_fixed_put(GTK_FIXED(content), column, 0, view.logoTop + view.logoHeight);

    GtkWidget* button = gtk_button_new_with_label(view.buttonLabel.c_str());
    gtk_widget_set_name(button, "es-alert-button");
    gtk_widget_set_size_request(button, view.buttonWidth, view.buttonHeight);
    gtk_fixed_put(GTK_FIXED(content), button, look.contentWidth - view.buttonTrailing - view.buttonWidth,
                  look.contentHeight - view.buttonBottom - view.buttonHeight);
    gtk_widget_set_can_default(button, TRUE);
    gtk_window_set_default(GTK_WINDOW(window), button);
    gtk_window_set_focus(GTK_WINDOW(window), button);

    gtk_widget_show_all(content);
    applyHints(GTK_WINDOW(window), windowManagerHints(look));
    auto alertWindow = std::make_unique<GtkAlertWindow>(window);
    alertWindow->onButton(button, std::move(onButton));
    return alertWindow;
  }

  std::unique_ptr<AlertWindow> runModal(const MessageAlert& alert, std::function<void(int)> onResponse) override {
    addStyleSheet(messageAlertStyleSheet());
    const AlertAppearance appearance = appearanceOf(alert.style);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, appearance.type, GTK_BUTTONS_NONE, "%s",
                                               alert.messageText.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    nameMessageLabels(GTK_MESSAGE_DIALOG(dialog));
    // GTK 3 shows no icon for a message type by itself; the alert's style is told by its icon.
    GtkWidget* icon = gtk_image_new_from_icon_name(appearance.iconName, GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(icon);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), kFirstButtonReturn + static_cast<int>(i));
    }
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButtonReturn);

    applyHints(GTK_WINDOW(dialog), windowManagerHints(kStyleTitled, alert.level, 0));
    auto alertWindow = std::make_unique<GtkAlertWindow>(dialog);
    alertWindow->onResponse(std::move(onResponse));
    alertWindow->center();
    alertWindow->makeKeyAndOrderFront();
    return alertWindow;
  }

 private:
  // Names the message and informative labels for the style sheet, which alone sets their fonts
  // (GTK enlarges the message text with its own attributes otherwise).
  static void nameMessageLabels(GtkMessageDialog* dialog) {
    GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
    const char* names[] = {"alert-message", "alert-informative"};
    int index = 0;
    for (GList* item = labels; item && index < 2; item = item->next) {
      if (!GTK_IS_LABEL(item->data)) continue;
      gtk_widget_set_name(GTK_WIDGET(item->data), names[index++]);
      gtk_label_set_attributes(GTK_LABEL(item->data), nullptr);
    }
    g_list_free(labels);
  }
};

// A dialog without a parent window is what a standalone alert is; GTK's note about it is not news.
void dropParentlessDialogNote(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::string_view(message).find("mapped without a transient parent") != std::string_view::npos) {
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

std::unique_ptr<AlertToolkit> connectGtkToolkit(std::string_view programName) {
  g_set_prgname(std::string(programName).c_str());
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    platform::log(programTag() + "cannot open the X display");
    return nullptr;
  }
  g_log_set_handler("Gtk", G_LOG_LEVEL_MESSAGE, dropParentlessDialogNote, nullptr);
  return std::make_unique<GtkToolkit>();
}

}  // namespace alerts
