#include "shell/tray.h"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <stdexcept>

namespace vellicor::shell {

// ---- Menu ----

Menu::Menu(const std::vector<MenuItem> &items) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto &item : items) {
        GtkWidget *w = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(w, item.enabled);
        g_object_set_data_full(G_OBJECT(w), "vl-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem *mi, gpointer data) {
                             auto *self = static_cast<Menu *>(data);
                             const auto *id = static_cast<const char *>(g_object_get_data(G_OBJECT(mi), "vl-id"));
                             // Copied: the handler may replace the tray that owns this menu.
                             auto handler = self->on_item;
                             if (handler && id) handler(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        gtk_widget_show(w);
    }
}

Menu::~Menu() {
    GList *children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList *c = children; c; c = c->next) g_signal_handlers_disconnect_by_data(c->data, this);
    g_list_free(children);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

std::vector<std::string> Menu::texts() const {
    std::vector<std::string> out;
    GList *children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList *c = children; c; c = c->next) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    g_list_free(children);
    return out;
}

bool Menu::activate(const std::string &id) {
    GList *children = gtk_container_get_children(GTK_CONTAINER(menu_));
    GtkWidget *found = nullptr;
    for (GList *c = children; c && !found; c = c->next) {
        const auto *own = static_cast<const char *>(g_object_get_data(G_OBJECT(c->data), "vl-id"));
        if (own && id == own) found = GTK_WIDGET(c->data);
    }
    g_list_free(children);
    if (found) gtk_menu_item_activate(GTK_MENU_ITEM(found));
    return found != nullptr;
}

// ---- AppIndicator, opened at run time ----

struct Trays::Library {
    void *handle = nullptr;
    std::string error;
    void *(*new_with_path)(const char *, const char *, int, const char *) = nullptr;
    void (*set_status)(void *, int) = nullptr;
    void (*set_menu)(void *, GtkMenu *) = nullptr;
    void (*set_title)(void *, const char *) = nullptr;
};

namespace {
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;
}  // namespace

Trays::Trays(std::vector<std::string> libraries, std::string icon_dir)
    : libraries_(std::move(libraries)), icon_dir_(std::move(icon_dir)) {}

Trays::~Trays() { icons_.clear(); }

std::vector<std::string> Trays::default_libraries() {
    return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

const Trays::Library &Trays::library() {
    if (lib_) return *lib_;
    lib_ = std::make_unique<Library>();
    std::string tried;
    for (const auto &name : libraries_) {
        void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            tried += (tried.empty() ? "" : ", ") + name;
            continue;
        }
        Library &l = *lib_;
        l.new_with_path = reinterpret_cast<decltype(l.new_with_path)>(dlsym(h, "app_indicator_new_with_path"));
        l.set_status = reinterpret_cast<decltype(l.set_status)>(dlsym(h, "app_indicator_set_status"));
        l.set_menu = reinterpret_cast<decltype(l.set_menu)>(dlsym(h, "app_indicator_set_menu"));
        l.set_title = reinterpret_cast<decltype(l.set_title)>(dlsym(h, "app_indicator_set_title"));
        if (l.new_with_path && l.set_status && l.set_menu) {
            l.handle = h;  // kept open: its types stay registered with GObject
            return l;
        }
        dlclose(h);
        tried += (tried.empty() ? "" : ", ") + name + " (incomplete)";
    }
    lib_->error = "the tray icon is not available: no AppIndicator library could be loaded (" + tried + ")";
    return *lib_;
}

TrayIcon::~TrayIcon() {
    if (indicator_) {
        set_status_(indicator_, kStatusPassive);
        g_object_unref(indicator_);
    }
}

std::shared_ptr<TrayIcon> Trays::build(const TraySpec &spec) {
    if (spec.id.empty()) throw std::runtime_error("a tray icon needs an id");
    if (!spec.menu) throw std::runtime_error("a tray icon needs a menu");
    const Library &lib = library();
    if (!lib.handle) throw std::runtime_error(lib.error);

    // The indicator service reads the icon from a file: one per tray id in the icon folder.
    std::string icon_name = "image-missing";
    std::string theme_path;
    if (spec.icon) {
        if (g_mkdir_with_parents(icon_dir_.c_str(), 0700) != 0) {
            throw std::runtime_error("the tray icon cannot be written to " + icon_dir_);
        }
        icon_name = spec.id + "-icon";
        const std::string file = icon_dir_ + "/" + icon_name + ".png";
        GError *err = nullptr;
        if (!gdk_pixbuf_save(spec.icon, file.c_str(), "png", &err, nullptr)) {
            std::string text = "the tray icon cannot be written: " + std::string(err ? err->message : file);
            if (err) g_error_free(err);
            throw std::runtime_error(text);
        }
        theme_path = icon_dir_;
    }
    remove(spec.id);

    std::shared_ptr<TrayIcon> icon(new TrayIcon());
    icon->id_ = spec.id;
    icon->menu_ = spec.menu;
    icon->on_icon_ = spec.on_icon;
    icon->menu_->on_item = spec.on_menu;
    icon->indicator_ = lib.new_with_path(spec.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus,
                                         theme_path.empty() ? nullptr : theme_path.c_str());
    if (!icon->indicator_) throw std::runtime_error("the tray icon could not be created");
    icon->set_status_ = lib.set_status;
    // The indicator has no tooltip of its own; its title is what hosts show for it.
    if (lib.set_title) lib.set_title(icon->indicator_, spec.tooltip.c_str());
    lib.set_menu(icon->indicator_, GTK_MENU(spec.menu->widget()));
    lib.set_status(icon->indicator_, kStatusActive);
    icons_[spec.id] = icon;
    return icon;
}

bool Trays::remove(const std::string &id) { return icons_.erase(id) > 0; }

std::shared_ptr<TrayIcon> Trays::find(const std::string &id) const {
    const auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
}

}  // namespace vellicor::shell
