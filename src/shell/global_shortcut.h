#pragma once
// The global-shortcut service: key combinations grabbed on the X root window over a connection of its own,
// so that a press anywhere on the desktop reaches the application. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellicor::shell {

class App;
class Plugin;

// Modifier bits of an accelerator; mapped to the server's modifier masks when grabbed.
enum Modifier : std::uint16_t { kShift = 1, kCtrl = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
    std::uint16_t modifiers = 0;  // Modifier bits
    std::uint32_t keysym = 0;     // the key's X keysym (lower case for letters)
    bool operator==(const Accelerator &) const = default;
};

// "Ctrl+Alt+Shift+P": modifier names (Ctrl or Control, Alt, Shift, Super or Meta; any case) and one key
// (A–Z, 0–9, F1–F24, Space, Up, Down, Left, Right) joined by "+". At least one modifier, none twice.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// Repeated: an auto-repeat of the held combination, which most handlers ignore.
enum class ShortcutState { Pressed, Repeated, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

// Tells a held key's auto-repeats from new presses. The server is asked for detectable auto-repeat, so a
// repeat is a press with no release before it; but a release can go unseen, and a key taken for held ever
// after would never act again. So a press while the key seems down is a repeat only when it comes within
// the server's repeat timing of the press or repeat before it.
class PressTracker {
public:
    enum class Kind { Press, Repeat };
    // `window_ms`: the longest gap an auto-repeat leaves; 0 when the key does not repeat. Times are the
    // server's milliseconds, which wrap.
    Kind press(std::uint32_t time, std::uint32_t window_ms);
    // True when it ends a press that was seen.
    bool release();
    bool down() const { return down_; }

private:
    bool down_ = false;
    std::uint32_t last_ = 0;
};

class GlobalShortcuts {
public:
    // Connects to the X display of that name (empty: $DISPLAY; none: no connection). Without a
    // connection every registration is refused.
    explicit GlobalShortcuts(const std::optional<std::string> &display);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts &) = delete;
    GlobalShortcuts &operator=(const GlobalShortcuts &) = delete;

    // Grabs the combination with every NumLock and CapsLock state. Answers the registration's id, or
    // none when another client holds it, the key is not on the keyboard or the connection is gone; a
    // refused registration leaves nothing grabbed.
    std::optional<std::uint32_t> register_shortcut(const Accelerator &accelerator, ShortcutHandler handler);
    // Releases the grab and drops the handler; false for an id not registered.
    bool unregister(std::uint32_t id);
    std::size_t registered() const { return entries_.size(); }
    bool connected() const;
    // Whether the server's input focus is on that X window or inside it; none without a connection.
    std::optional<bool> focus_within(std::uint32_t window) const;

#ifdef VELLICOR_TESTING
    // Cuts the connection as a server that went away would.
    void break_connection_for_test();
#endif

private:
    struct Impl;
    struct Entry {
        Accelerator accelerator;
        std::uint8_t keycode = 0;
        std::uint16_t mask = 0;
        ShortcutHandler handler;
        PressTracker keys;
    };
    void dispatch_events();
    void drop_connection();
    void ungrab(const Entry &entry);
    friend struct Impl;

    std::unique_ptr<Impl> impl_;
    std::map<std::uint32_t, Entry> entries_;
    std::uint32_t next_id_ = 1;
};

// The "global-shortcut" plugin holds the service; it connects to the display GDK uses.
std::unique_ptr<Plugin> make_global_shortcut_plugin();
// The service of the app's "global-shortcut" plugin; throws when the plugin was not registered.
GlobalShortcuts &global_shortcuts(App &app);

}  // namespace vellicor::shell
