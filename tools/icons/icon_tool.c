/* Build-time icon helper over gdk-pixbuf.
 *   icon_tool render SVG SIZE OUT.png   draws the logo at SIZE x SIZE (used to make config/icons)
 *   icon_tool rgba PNG OUT.inc          writes the 32 x 32 RGBA pixels as a C byte list
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* err may be NULL for failures that carry no GError; a generic word is printed then. */
static int fail(const char *what, GError *err) {
    fprintf(stderr, "icon_tool: %s: %s\n", what, err ? err->message : "failed");
    return 1;
}

static int render(const char *svg, int size, const char *out) {
    GError *err = NULL;
    /* The image is scaled to fit the square with its proportions kept, so a 64 x 32 drawing at
       size 48 gives 48 x 24. */
    GdkPixbuf *pb = gdk_pixbuf_new_from_file_at_size(svg, size, size, &err);
    if (!pb) return fail(svg, err);
    const char *ext = strrchr(out, '.');
    /* Only a lower-case .ico ending selects that format; any other name, or one with no dot, is
       saved as PNG. */
    const char *type = ext && strcmp(ext, ".ico") == 0 ? "ico" : "png";
    if (!gdk_pixbuf_save(pb, out, type, &err, NULL)) return fail(out, err);
    g_object_unref(pb);
    return 0;
}

static int rgba(const char *png, const char *out) {
    GError *err = NULL;
    GdkPixbuf *pb = gdk_pixbuf_new_from_file(png, &err);
    if (!pb) return fail(png, err);
    if (gdk_pixbuf_get_width(pb) != 32 || gdk_pixbuf_get_height(pb) != 32) return fail("icon must be 32x32", NULL);
    /* The loop below writes four bytes per pixel, so an RGB image first gains an opaque alpha
       channel. FALSE means that no colour is made transparent. */
    if (!gdk_pixbuf_get_has_alpha(pb)) {
        GdkPixbuf *with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
        /* gdk_pixbuf_add_alpha returns a new pixbuf, so the old one is released before pb is
           replaced. */
        g_object_unref(pb);
        pb = with_alpha;
    }
    /* Rows may be padded beyond 128 bytes, so each offset uses the stride: y = 2, x = 5 reads byte
       2 * stride + 5. */
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar *px = gdk_pixbuf_read_pixels(pb);
    FILE *f = fopen(out, "w");
    if (!f) return fail(out, NULL);
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32 * 4; x++) fprintf(f, "%u,", px[y * stride + x]);
        fputc('\n', f);
    }
    /* Closing flushes the buffered text, so a late write error shows up here. */
    if (fclose(f) != 0) return fail(out, NULL);
    g_object_unref(pb);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "render") == 0) return render(argv[2], atoi(argv[3]), argv[4]);
    if (argc == 4 && strcmp(argv[1], "rgba") == 0) return rgba(argv[2], argv[3]);
    fprintf(stderr, "usage: icon_tool render SVG SIZE OUT | icon_tool rgba PNG OUT\n");
    return 2;
}
