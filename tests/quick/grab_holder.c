/* Holds key grabs on the root window as another program would, until its standard input closes.
   grab_holder KEYSYM_HEX MODS...: one grab per modifier mask; prints "held" or "refused". */
#include <stdio.h>
#include <stdlib.h>
#include <xcb/xcb.h>

/* Finds the first key code that carries the given keysym, asks the X server for one grab of it per
   mask, reports once whether any was refused, and keeps the connection, and with it the grabs,
   open until input ends. */
int main(int argc, char **argv) {
    if (argc < 3) return 2;
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) return 3;
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    unsigned long sym = strtoul(argv[1], NULL, 16);
    int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), NULL);
    xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
    int code = 0;
    for (int k = 0; k < count && !code; ++k)
        for (int i = 0; i < map->keysyms_per_keycode; ++i)
            if (syms[k * map->keysyms_per_keycode + i] == sym) code = first + k;
    if (!code) return 4;
    int refused = 0;
    for (int a = 2; a < argc; ++a) {
        xcb_void_cookie_t ck = xcb_grab_key_checked(c, 1, root, (uint16_t)atoi(argv[a]), (xcb_keycode_t)code,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        /* Waiting for the server's verdict on each request settles the grab before the answer is
           printed. */
        xcb_generic_error_t *e = xcb_request_check(c, ck);
        if (e) refused = 1, free(e);
    }
    printf(refused ? "refused\n" : "held\n");
    /* Into a pipe stdout is fully buffered, so without the flush a reader waiting for the answer
       would block. */
    fflush(stdout);
    while (getchar() != EOF) {
    }
    xcb_disconnect(c);
    return 0;
}
