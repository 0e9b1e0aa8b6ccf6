/*
 * Grabs key combinations on the X root window and calls a handler when one is pressed, repeated or
 * released. An accelerator text is parsed into modifier bits and a keysym; registering maps these
 * to a keycode and a server mask and grabs the key. Events then arrive on a private xcb
 * connection, watched by a GLib source that runs dispatch_events on the main loop. That function
 * matches each event to an entry, and the entry's PressTracker tells a fresh press from
 * auto-repeat. Once the connection is lost, the entries are cleared and every later registration
 * returns nullopt. The plugin at the end creates the service in init, which must run before
 * global_shortcuts is called.
 */
#include "shell/global_shortcut.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
// The XKB header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "shell/shell.h"

namespace vellicor::shell {
namespace {

constexpr std::uint32_t kXkSpace = 0x20, kXkF1 = 0xffbe, kXkLeft = 0xff51, kXkUp = 0xff52, kXkRight = 0xff53,
                        kXkDown = 0xff54, kXkNumLock = 0xff7f, kXkAltL = 0xffe9, kXkAltR = 0xffea, kXkSuperL = 0xffeb,
                        kXkSuperR = 0xffec;

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint16_t> modifier_named(const std::string &name) {
    if (name == "ctrl" || name == "control") return kCtrl;
    if (name == "alt") return kAlt;
    if (name == "shift") return kShift;
    if (name == "super" || name == "meta") return kSuper;
    return std::nullopt;
}

std::optional<std::uint32_t> keysym_named(const std::string &name) {
    // Keysyms of Latin letters and digits equal their ASCII codes, so the character itself is the
    // result. Names arrive in lower case from parse_accelerator.
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return static_cast<std::uint32_t>(name[0]);
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return static_cast<std::uint32_t>(name[0]);
    if (name == "space") return kXkSpace;
    if (name == "up") return kXkUp;
    if (name == "down") return kXkDown;
    if (name == "left") return kXkLeft;
    if (name == "right") return kXkRight;
    // Takes f1 to f24. The test on name[1] turns away f0 and padded forms such as f01. For f12, n
    // goes 1, then 12, and the result is kXkF1 + 11, since the function keysyms are consecutive.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name[1] != '0') {
        int n = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
            n = n * 10 + (name[i] - '0');
        }
        if (n >= 1 && n <= 24) return kXkF1 + static_cast<std::uint32_t>(n - 1);
    }
    return std::nullopt;
}

}  // namespace

// Splits at each plus sign: everything before the last part must be a modifier and the last part
// the key. "Ctrl+Shift+K" gives ctrl, shift and k. A lone key is refused, and so is an empty part,
// as in "ctrl++k", because it names no modifier.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        parts.push_back(lower(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    Accelerator acc;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto mod = modifier_named(parts[i]);
        // A modifier given twice is refused, also under two names: "ctrl+control+k" fails at the
        // second part.
        if (!mod || (acc.modifiers & *mod)) return std::nullopt;
        acc.modifiers |= *mod;
    }
    const auto key = keysym_named(parts.back());
    if (!key) return std::nullopt;
    acc.keysym = *key;
    return acc;
}

// Tells a repeat from a new press by the gap since the previous press, not since the first one, so
// a key can be held for any length of time. A window of 0 makes every press a new one.
PressTracker::Kind PressTracker::press(std::uint32_t time, std::uint32_t window_ms) {
    // Server time is a 32-bit millisecond counter that wraps, and the unsigned subtraction
    // survives this: from 0xfffffff0 to 0x10 it gives 32 ms.
    const bool repeat = down_ && window_ms > 0 && std::uint32_t(time - last_) <= window_ms;
    down_ = true;
    last_ = time;
    return repeat ? Kind::Repeat : Kind::Press;
}

// Returns whether a press was open and closes it, so a second release in a row returns false.
bool PressTracker::release() { return std::exchange(down_, false); }

// Holds the connection and what was learned from the server. A null conn means there is no
// service, and a zero source or drain means that no such GLib source is pending. The masks start
// with common defaults, which stay in place when the server's map cannot be read.
struct GlobalShortcuts::Impl {
    xcb_connection_t *conn = nullptr;
    bool xkb = false;
    xcb_window_t root = 0;
    guint source = 0;
    guint drain = 0;
    // Server masks of the accelerator's modifiers and of the lock keys that must not matter.
    std::uint16_t shift = XCB_MOD_MASK_SHIFT, ctrl = XCB_MOD_MASK_CONTROL, alt = XCB_MOD_MASK_1, super = XCB_MOD_MASK_4,
                  numlock = XCB_MOD_MASK_2;

    std::uint16_t server_mask(std::uint16_t modifiers) const {
        std::uint16_t m = 0;
        if (modifiers & kShift) m |= shift;
        if (modifiers & kCtrl) m |= ctrl;
        if (modifiers & kAlt) m |= alt;
        if (modifiers & kSuper) m |= super;
        return m;
    }

    // Keycodes carrying the keysym in any column of the keyboard map.
    std::vector<std::uint8_t> keycodes_of(std::uint32_t keysym) const {
        std::vector<std::uint8_t> out;
        const xcb_setup_t *setup = xcb_get_setup(conn);
        // The count includes both ends: keycodes 8 to 255 give 248, which fits the one-byte count
        // of the request.
        const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
        auto *reply = xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, static_cast<xcb_keycode_t>(first), static_cast<std::uint8_t>(count)),
            nullptr);
        if (!reply) return out;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        // The map may list a letter in either case, so both are accepted: k (0x6b) also matches K
        // (0x4b).
        const std::uint32_t upper = (keysym >= 'a' && keysym <= 'z') ? keysym - 32 : keysym;
        for (int k = 0; k < count; ++k) {
            for (int c = 0; c < per; ++c) {
                const xcb_keysym_t s = syms[k * per + c];
                if (s == keysym || s == upper) {
                    out.push_back(static_cast<std::uint8_t>(first + k));
                    // Stops at the first matching column so that a keycode is listed once. The
                    // result is in ascending keycode order.
                    break;
                }
            }
        }
        std::free(reply);
        return out;
    }

    // Which modifier bit each of Alt, Super and NumLock sits on in this server's map.
    void read_modifier_map() {
        auto *reply = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
        if (!reply) return;
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply);
        const int per = reply->keycodes_per_modifier;
        // Finds the modifier row that holds one of the keysyms' keycodes. The table has eight rows
        // of per entries; rows 0 to 2 are Shift, Lock and Control, which are fixed, so the search
        // starts at row 3. A hit in row 4 gives 1 << 4 = 16, which is Mod2.
        auto mask_of = [&](std::initializer_list<std::uint32_t> keysyms, std::uint16_t fallback) -> std::uint16_t {
            for (std::uint32_t sym : keysyms) {
                for (std::uint8_t code : keycodes_of(sym)) {
                    for (int mod = 3; mod < 8; ++mod) {  // Mod1 … Mod5
                        for (int i = 0; i < per; ++i) {
                            if (codes[mod * per + i] == code) return static_cast<std::uint16_t>(1u << mod);
                        }
                    }
                }
            }
            return fallback;
        };
        alt = mask_of({kXkAltL, kXkAltR}, XCB_MOD_MASK_1);
        super = mask_of({kXkSuperL, kXkSuperR}, XCB_MOD_MASK_4);
        numlock = mask_of({kXkNumLock}, XCB_MOD_MASK_2);
        std::free(reply);
    }

    // The longest gap the server's auto-repeat of that key leaves: its delay and one interval, and some
    // room for a late timer; 0 when the key does not repeat. Asked each time, as the user may change it.
    std::uint32_t repeat_window(std::uint8_t keycode) const {
        // Without an answer from XKB the window is 660 + 40 + 100 = 800 ms.
        constexpr std::uint32_t kLate = 100, kDelay = 660, kInterval = 40;  // the server's defaults
        if (!xkb) return kDelay + kInterval + kLate;
        auto *controls = xcb_xkb_get_controls_reply(conn, xcb_xkb_get_controls(conn, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        if (!controls) return kDelay + kInterval + kLate;
        const bool repeats = (controls->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) &&
                             (controls->perKeyRepeat[keycode / 8] & (1u << (keycode % 8)));
        const std::uint32_t window = std::uint32_t(controls->repeatDelay) + controls->repeatInterval + kLate;
        std::free(controls);
        return repeats ? window : 0;
    }

    // A grab matches only the exact modifier state, so a shortcut needs one grab for each
    // combination of NumLock and CapsLock. For Ctrl (4) with NumLock on Mod2 (16) and CapsLock
    // (2), the masks are 4, 20, 6 and 22. Registering and ungrabbing must both use this list.
    std::array<std::uint16_t, 4> lock_variants() const {
        return {0, numlock, XCB_MOD_MASK_LOCK, static_cast<std::uint16_t>(numlock | XCB_MOD_MASK_LOCK)};
    }
};

GlobalShortcuts::GlobalShortcuts(const std::optional<std::string> &display) : impl_(std::make_unique<Impl>()) {
    if (!display) return;
    int screen_no = 0;
    xcb_connection_t *conn = xcb_connect(display->empty() ? nullptr : display->c_str(), &screen_no);
    if (xcb_connection_has_error(conn)) {
        // xcb_connect returns an object even when it fails, and that object still has to be
        // released. conn stays null, which marks the service as not connected.
        xcb_disconnect(conn);
        return;
    }
    // Must be set before read_modifier_map, which sends its requests through impl_->conn.
    impl_->conn = conn;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    impl_->root = it.data->root;
    impl_->read_modifier_map();

    // A held combination repeats as presses without releases between them, so a repeat is told apart.
    if (auto *use = xcb_xkb_use_extension_reply(
            conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr)) {
        if (use->supported) {
            impl_->xkb = true;
            std::free(xcb_xkb_per_client_flags_reply(
                conn,
                xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
                nullptr));
        }
        std::free(use);
    }
    // The callback holds a bare pointer to this object, so the destructor has to remove the
    // source.
    impl_->source = g_unix_fd_add(
        xcb_get_file_descriptor(conn), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto *self = static_cast<GlobalShortcuts *>(data);
            self->dispatch_events();
            return self->impl_->conn ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
}

// Both sources go first: they point at this object, and xcb_disconnect closes the descriptor that
// one of them watches.
GlobalShortcuts::~GlobalShortcuts() {
    if (impl_->drain) g_source_remove(impl_->drain);
    if (impl_->source) g_source_remove(impl_->source);
    impl_->source = 0;
    drop_connection();
}

bool GlobalShortcuts::connected() const { return impl_->conn != nullptr && !xcb_connection_has_error(impl_->conn); }

// Walks from the focused window up through its parents until it meets the given window or the
// root. An empty result means the focus could not be asked for; false means it was asked and no
// match was found. The depth limit bounds the number of round trips to the server.
std::optional<bool> GlobalShortcuts::focus_within(std::uint32_t window) const {
    if (!connected()) return std::nullopt;
    auto *focus = xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr);
    if (!focus) return std::nullopt;
    xcb_window_t at = focus->focus;
    std::free(focus);
    // None and PointerRoot are no window; a focus inside a window counts as that window's.
    for (int depth = 0; depth < 64 && at != XCB_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT; ++depth) {
        if (at == window) return true;
        if (at == impl_->root) return false;
        auto *tree = xcb_query_tree_reply(impl_->conn, xcb_query_tree(impl_->conn, at), nullptr);
        if (!tree) return false;
        at = tree->parent;
        std::free(tree);
    }
    return false;
}

// The server releases a client's grabs when its connection closes, so the entries are cleared
// without ungrabbing each. The descriptor's source must already be removed by the caller.
void GlobalShortcuts::drop_connection() {
    if (!impl_->conn) return;
    xcb_disconnect(impl_->conn);
    impl_->conn = nullptr;
    entries_.clear();
}

// Takes queued events until none is left, and runs the handlers directly from here. It is called
// by the descriptor's source and by the idle source that register_shortcut adds, and does nothing
// once the connection is dropped.
void GlobalShortcuts::dispatch_events() {
    if (!impl_->conn) return;
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                   XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
    while (xcb_generic_event_t *ev = xcb_poll_for_event(impl_->conn)) {
        // Masks off the top bit, which marks events sent by another client, to leave the plain
        // event type.
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto *key = reinterpret_cast<xcb_key_press_event_t *>(ev);
            // CapsLock is absent from relevant and NumLock is removed here, so a press under any
            // of the four lock variants compares equal to entry.mask. Pointer button bits fall
            // away too.
            const std::uint16_t state = key->state & relevant & ~impl_->numlock;
            const bool press = type == XCB_KEY_PRESS;
            for (auto &[id, entry] : entries_) {
                if (entry.keycode != key->detail) continue;
                ShortcutState what = ShortcutState::Released;
                if (press) {
                    // Several shortcuts may share a key with different modifiers, so the search
                    // goes on to the next entry.
                    if (entry.mask != state) continue;
                    // The server is asked for its repeat timing only while the key is held; for a
                    // first press the window is not needed.
                    const std::uint32_t window = entry.keys.down() ? impl_->repeat_window(entry.keycode) : 0;
                    what = entry.keys.press(key->time, window) == PressTracker::Kind::Repeat ? ShortcutState::Repeated
                                                                                             : ShortcutState::Pressed;
                } else if (!entry.keys.release()) {
                    // A release counts whatever modifiers were let go first, once it ends a press seen.
                    continue;
                }
                // Copied: the handler may unregister its own entry.
                ShortcutHandler handler = entry.handler;
                if (handler) handler(what);
                // Leaving the loop at once matters: the handler may have erased this entry, so
                // neither it nor the iterator may be used again.
                break;
            }
        }
        std::free(ev);
        // Looks at conn again because the connection may have been dropped while the handler ran,
        // and the loop would then poll a null pointer.
        if (!impl_->conn) return;
    }
    // The server went away: the shortcut ends here, quietly; later registrations are refused.
    if (xcb_connection_has_error(impl_->conn)) {
        // This can run from the idle source as well, so the descriptor's source is removed here
        // and not only through its callback's return value. It must go before drop_connection
        // closes the descriptor.
        if (impl_->source) {
            g_source_remove(impl_->source);
            impl_->source = 0;
        }
        drop_connection();
    }
}

void GlobalShortcuts::ungrab(const Entry &entry) {
    if (!connected()) return;
    for (std::uint16_t lock : impl_->lock_variants()) {
        xcb_ungrab_key(impl_->conn, entry.keycode, impl_->root, static_cast<std::uint16_t>(entry.mask | lock));
    }
    // xcb buffers requests, so without the flush the key could stay grabbed until something else
    // is sent.
    xcb_flush(impl_->conn);
}

// Grabs the key under all four lock variants or not at all, and returns an id only when each grab
// succeeded. An empty result means no connection, no keycode for the keysym, or a refused grab.
std::optional<std::uint32_t> GlobalShortcuts::register_shortcut(const Accelerator &accelerator,
                                                                ShortcutHandler handler) {
    if (!connected()) return std::nullopt;
    const auto codes = impl_->keycodes_of(accelerator.keysym);
    if (codes.empty()) return std::nullopt;
    // When several keycodes carry the keysym, the lowest one is grabbed.
    Entry entry{accelerator, codes.front(), impl_->server_mask(accelerator.modifiers), std::move(handler)};

    std::vector<std::uint16_t> grabbed;
    bool refused = false;
    for (std::uint16_t lock : impl_->lock_variants()) {
        const auto mods = static_cast<std::uint16_t>(entry.mask | lock);
        xcb_void_cookie_t cookie = xcb_grab_key_checked(impl_->conn, 1, impl_->root, mods, entry.keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // BadAccess when another client holds it; any other error refuses too.
        if (xcb_generic_error_t *err = xcb_request_check(impl_->conn, cookie)) {
            refused = true;
            std::free(err);
            break;
        }
        grabbed.push_back(mods);
    }
    // The connection is tested again because xcb_request_check also returns null when the
    // connection breaks, which would look like success.
    if (refused || !connected()) {
        if (connected()) {
            // Gives back just the grabs that succeeded; otherwise a refused shortcut would go on
            // capturing some lock combinations.
            for (std::uint16_t mods : grabbed) xcb_ungrab_key(impl_->conn, entry.keycode, impl_->root, mods);
            xcb_flush(impl_->conn);
        }
        return std::nullopt;
    }
    const std::uint32_t id = next_id_++;
    entries_.emplace(id, std::move(entry));
    // Waiting for the replies above may have queued events that the descriptor no longer announces.
    if (!impl_->drain) {
        // An idle callback is used instead of a direct call, so that no handler runs before the
        // caller has its id. One pending callback serves any number of registrations.
        impl_->drain = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto *self = static_cast<GlobalShortcuts *>(data);
                // Cleared before dispatching, so that a handler which registers another shortcut
                // can schedule a new callback, and the destructor does not remove a source that
                // has ended.
                self->impl_->drain = 0;
                self->dispatch_events();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    return id;
}

// Returns false for an unknown id or one already removed. Without a connection the ungrab does
// nothing, and the entry is still erased.
bool GlobalShortcuts::unregister(std::uint32_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    ungrab(it->second);
    entries_.erase(it);
    return true;
}

#ifdef VELLICOR_TESTING
void GlobalShortcuts::break_connection_for_test() {
    // Shuts the socket down but leaves the descriptor open, so the loss is noticed through the
    // normal event path and xcb_disconnect still closes it.
    if (impl_->conn) ::shutdown(xcb_get_file_descriptor(impl_->conn), SHUT_RDWR);
}
#endif

namespace {

// Empty when GDK has no default display or runs on another backend such as Wayland; the service is
// then built without a connection.
std::optional<std::string> gdk_x11_display_name() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay *display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) return std::string(gdk_display_get_name(display));
#endif
    return std::nullopt;
}

class GlobalShortcutPlugin : public Plugin {
public:
    std::string name() const override { return "global-shortcut"; }
    void init(App &, const nlohmann::json &) override {
        // Outside X11 there is nothing to grab on: a service without a connection refuses every shortcut.
        service_ = std::make_unique<GlobalShortcuts>(gdk_x11_display_name());
    }
    GlobalShortcuts &service() {
        // The service exists only after init, so an earlier call throws instead of dereferencing
        // null.
        if (!service_) throw std::logic_error("the global-shortcut service is not initialised");
        return *service_;
    }

private:
    std::unique_ptr<GlobalShortcuts> service_;
};

}  // namespace

std::unique_ptr<Plugin> make_global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

GlobalShortcuts &global_shortcuts(App &app) {
    // The cast gives null both when no plugin is found under the name and when the one found is of
    // another type.
    auto *plugin = dynamic_cast<GlobalShortcutPlugin *>(app.plugin("global-shortcut"));
    if (!plugin) throw std::logic_error("the global-shortcut service is not registered");
    return plugin->service();
}

}  // namespace vellicor::shell
