#pragma once
// The shell's menus and tray icons. The icon is shown through the desktop's indicator service by the
// AppIndicator library, opened at run time so that the program starts without it. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace vellicor::shell {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

// A plain menu of items; activating one reports its id.
class Menu {
public:
    explicit Menu(const std::vector<MenuItem> &items);
    ~Menu();
    Menu(const Menu &) = delete;
    Menu &operator=(const Menu &) = delete;
    GtkWidget *widget() const { return menu_; }
    std::vector<std::string> texts() const;
    // Activates the item as a click would; false for an id not in the menu.
    bool activate(const std::string &id);
    std::function<void(const std::string &)> on_item;

private:
    GtkWidget *menu_ = nullptr;
};

struct TrayIconEvent {
    int button = 1;
    bool released = true;  // reported on the button's release
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::shared_ptr<Menu> menu;
    bool menu_on_left_click = true;
    GdkPixbuf *icon = nullptr;  // not owned; none: the indicator's own
    std::function<void(const TrayIconEvent &)> on_icon;
    std::function<void(const std::string &)> on_menu;
};

class TrayIcon {
public:
    ~TrayIcon();
    TrayIcon(const TrayIcon &) = delete;
    TrayIcon &operator=(const TrayIcon &) = delete;
    const std::string &id() const { return id_; }
    Menu &menu() const { return *menu_; }
    // What the tray reports for a click on the icon; the AppIndicator reports none of its own.
    void icon_event(const TrayIconEvent &event) const {
        if (on_icon_) on_icon_(event);
    }

private:
    friend class Trays;
    TrayIcon() = default;
    std::string id_;
    std::shared_ptr<Menu> menu_;
    std::function<void(const TrayIconEvent &)> on_icon_;
    void *indicator_ = nullptr;
    void (*set_status_)(void *, int) = nullptr;
};

// The tray registry: at most one icon per id.
class Trays {
public:
    // Libraries tried in order; icons are written into icon_dir for the indicator service to read.
    Trays(std::vector<std::string> libraries, std::string icon_dir);
    ~Trays();
    static std::vector<std::string> default_libraries();

    // Builds, shows and registers the icon, replacing one with the same id. Throws std::runtime_error
    // with the text the caller passes on when the library or the icon cannot be had.
    std::shared_ptr<TrayIcon> build(const TraySpec &spec);
    bool remove(const std::string &id);
    std::shared_ptr<TrayIcon> find(const std::string &id) const;
    std::size_t count() const { return icons_.size(); }

private:
    struct Library;
    const Library &library();
    std::vector<std::string> libraries_;
    std::string icon_dir_;
    std::unique_ptr<Library> lib_;
    std::map<std::string, std::shared_ptr<TrayIcon>> icons_;
};

}  // namespace vellicor::shell
