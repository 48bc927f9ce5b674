/* xwin: inspect and close top-level X11 windows for the shell tests.
 *   xwin list              id<TAB>title<TAB>x<TAB>y<TAB>w<TAB>h<TAB>min_w<TAB>min_h   (mapped windows)
 *   xwin close TITLE       sends WM_DELETE_WINDOW to every mapped window titled TITLE
 *   xwin key TITLE KEY     presses and releases KEY (Return or Escape) in every mapped window titled TITLE
 *   xwin solid TITLE RRGGBB W H   maps a window of one colour at (0, 0) and keeps it until killed
 *   xwin clock TITLE W H   maps a window that draws the wall clock's milliseconds (modulo 2^24) as a
 *                          row of 64 px blocks every 4 ms: white, black, then 24 bits, most significant first
 *   xwin clock TITLE W H anim   the same, with the whole window below the row animated as well (a grid
 *                          of 48 px squares whose colours move on every 8 ms)
 *   xwin clock TITLE W H doc    the same, with a still page of black text on white below the row (the
 *                          server's built-in "fixed" font), redrawn whenever the server asks
 *   xwin grab TITLE        writes "W H\n" and the window's pixels (B, G, R, X per pixel, rows top first)
 *   xwin warp X Y          moves the pointer to X, Y on the screen
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>
#include <time.h>

static xcb_atom_t atom(xcb_connection_t *c, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}

static char *title_of(xcb_connection_t *c, xcb_window_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
  xcb_get_property_reply_t *r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, net_wm_name, utf8, 0, 1024), NULL);
  if (!r || xcb_get_property_value_length(r) == 0) {
    free(r);
    r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024), NULL);
  }
  if (!r) return strdup("");
  int len = xcb_get_property_value_length(r);
  char *s = malloc(len + 1);
  memcpy(s, xcb_get_property_value(r), len);
  s[len] = 0;
  free(r);
  return s;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xwin list | xwin close TITLE | xwin key TITLE Return|Escape\n");
    return 2;
  }
  xcb_connection_t *c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "xwin: cannot open display\n");
    return 1;
  }
  xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (strcmp(argv[1], "warp") == 0) {
    if (argc < 4) return 2;
    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, (int16_t)atoi(argv[2]), (int16_t)atoi(argv[3]));
    xcb_flush(c);
    xcb_get_input_focus_reply_t *sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL);
    free(sync);
    xcb_disconnect(c);
    return 0;
  }
  if (strcmp(argv[1], "solid") == 0) {
    if (argc < 6) return 2;
    const char *title = argv[2];
    uint32_t pixel = (uint32_t)strtoul(argv[3], NULL, 16);
    uint16_t w = (uint16_t)atoi(argv[4]), h = (uint16_t)atoi(argv[5]);
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[] = {pixel, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(title), title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, strlen(title), title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 10, "xwin\0Xwin\0");
    xcb_map_window(c, win);
    xcb_flush(c);
    printf("%u\n", win);
    fflush(stdout);
    xcb_generic_event_t *ev;
    while ((ev = xcb_wait_for_event(c))) free(ev);
    return 0;
  }
  if (strcmp(argv[1], "clock") == 0) {
    if (argc < 5) return 2;
    const char *title = argv[2];
    uint16_t w = (uint16_t)atoi(argv[3]), h = (uint16_t)atoi(argv[4]);
    const int anim = argc > 5 && strcmp(argv[5], "anim") == 0;
    const int doc = argc > 5 && strcmp(argv[5], "doc") == 0;
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[] = {doc ? 0xffffff : 0x808080, doc ? XCB_EVENT_MASK_EXPOSURE : 0};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(title), title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, strlen(title), title);
    /* Normal state, as a window manager would set it: Chromium's picker lists only windows that have it. */
    uint32_t normal[2] = {1, XCB_NONE};
    xcb_atom_t wm_state = atom(c, "WM_STATE");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, wm_state, wm_state, 32, 2, normal);
    xcb_map_window(c, win);
    xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
    uint32_t wv[] = {0xffffff}, bv[] = {0x000000};
    xcb_create_gc(c, white, win, XCB_GC_FOREGROUND, wv);
    xcb_create_gc(c, black, win, XCB_GC_FOREGROUND, bv);
    enum { kShades = 8, kSquare = 48 };
    xcb_gcontext_t shade[kShades];
    for (int i = 0; i < kShades; i++) {
      uint32_t v[] = {(uint32_t)((i * 37 % 256) << 16 | (i * 91 % 256) << 8 | (i * 173 % 256))};
      shade[i] = xcb_generate_id(c);
      xcb_create_gc(c, shade[i], win, XCB_GC_FOREGROUND, v);
    }
    const int cols = (w + kSquare - 1) / kSquare, rows = h > 64 ? (h - 64 + kSquare - 1) / kSquare : 0;
    xcb_rectangle_t *squares = malloc(sizeof(xcb_rectangle_t) * (size_t)(cols * rows + 1));
    uint32_t tick = 0;
    /* The page is drawn once into a pixmap and copied into the window in one request whenever the server
       asks, so no capture ever sees it half drawn. */
    xcb_pixmap_t page = XCB_NONE;
    if (doc) {
      xcb_font_t font = xcb_generate_id(c);
      xcb_open_font(c, font, 5, "fixed");
      xcb_gcontext_t ink = xcb_generate_id(c);
      uint32_t iv[] = {0x000000, 0xffffff, font};
      xcb_create_gc(c, ink, win, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, iv);
      page = xcb_generate_id(c);
      xcb_create_pixmap(c, screen->root_depth, page, win, w, h);
      xcb_poly_fill_rectangle(c, page, white, 1, &(xcb_rectangle_t){0, 0, w, h});
      /* Lines of words from a fixed list, ragged on the right, with paragraph breaks. */
      static const char *words[] = {"the", "share", "shows", "a", "page", "of", "text", "that", "nobody", "moves",
                                    "while", "its", "clock", "ticks", "readable", "on", "every", "frame", "key",
                                    "encoder", "window", "document", "relay", "viewer", "latency", "and", "with"};
      uint32_t seed = 1;
      for (int y = 100; y + 20 < h; y += 16) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 7 == 0) continue;
        char line[400];
        int n = 0, limit = 120 + (int)((seed >> 8) % 60);
        while (n < limit && n < (int)sizeof line - 16) {
          seed = seed * 1103515245u + 12345u;
          const char *word = words[(seed >> 16) % (sizeof words / sizeof *words)];
          n += snprintf(line + n, sizeof line - n, "%s ", word);
        }
        if (n > 255) n = 255;
        xcb_image_text_8(c, (uint8_t)n, page, ink, 40, (int16_t)y, line);
      }
    }
    printf("%u\n", win);
    fflush(stdout);
    int exposed = doc;
    for (;;) {
      xcb_generic_event_t *ev;
      while ((ev = xcb_poll_for_event(c))) {
        if ((ev->response_type & 0x7f) == XCB_EXPOSE) exposed = 1;
        free(ev);
      }
      if (exposed) {
        if (h > 64) xcb_copy_area(c, page, win, white, 0, 64, 0, 64, w, h - 64);
        exposed = 0;
      }
      if (anim && (tick++ & 1) == 0) {
        /* Every square changes colour on each step: the whole area below the row moves. */
        const uint32_t phase = tick >> 1;
        for (int s = 0; s < kShades; s++) {
          int n = 0;
          for (int j = 0; j < rows; j++)
            for (int i = 0; i < cols; i++)
              if ((uint32_t)(i + j * 3 + phase) % kShades == (uint32_t)s)
                squares[n++] = (xcb_rectangle_t){(int16_t)(i * kSquare), (int16_t)(64 + j * kSquare), kSquare, kSquare};
          if (n) xcb_poly_fill_rectangle(c, win, shade[s], n, squares);
        }
      }
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      uint32_t ms = (uint32_t)(((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u) & 0xffffffu);
      xcb_rectangle_t on[26], off[26];
      int non = 0, noff = 0;
      for (int k = 0; k < 26; k++) {
        int bit = k == 0 ? 1 : k == 1 ? 0 : (int)((ms >> (25 - k)) & 1u);
        xcb_rectangle_t r = {(int16_t)(k * 64), 0, 64, 64};
        if (bit) on[non++] = r; else off[noff++] = r;
      }
      if (non) xcb_poly_fill_rectangle(c, win, white, non, on);
      if (noff) xcb_poly_fill_rectangle(c, win, black, noff, off);
      xcb_flush(c);
      if (xcb_connection_has_error(c)) return 1;
      struct timespec nap = {0, 4000000};
      nanosleep(&nap, NULL);
    }
  }
  xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), del = atom(c, "WM_DELETE_WINDOW");
  xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), NULL);
  if (!tree) return 1;
  xcb_window_t *kids = xcb_query_tree_children(tree);
  int n = xcb_query_tree_children_length(tree), closed = 0;
  for (int i = 0; i < n; i++) {
    xcb_get_window_attributes_reply_t *attr =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), NULL);
    int mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attr);
    if (!mapped) continue;
    char *title = title_of(c, kids[i], net_wm_name, utf8);
    if (strcmp(argv[1], "list") == 0) {
      xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), NULL);
      xcb_size_hints_t hints;
      memset(&hints, 0, sizeof hints);
      xcb_icccm_get_wm_normal_hints_reply(c, xcb_icccm_get_wm_normal_hints(c, kids[i]), &hints, NULL);
      if (g)
        printf("%u\t%s\t%d\t%d\t%u\t%u\t%d\t%d\n", kids[i], title, g->x, g->y, g->width, g->height,
               (hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE) ? hints.min_width : 0,
               (hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE) ? hints.min_height : 0);
      free(g);
    } else if (strcmp(argv[1], "grab") == 0 && argc > 2 && strcmp(title, argv[2]) == 0 && closed == 0) {
      xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), NULL);
      xcb_get_image_reply_t *img =
          g ? xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, kids[i], 0, 0, g->width, g->height, ~0u), NULL)
            : NULL;
      if (img && xcb_get_image_data_length(img) == (int)g->width * g->height * 4) {
        printf("%u %u\n", g->width, g->height);
        fwrite(xcb_get_image_data(img), 1, (size_t)xcb_get_image_data_length(img), stdout);
        fflush(stdout);
        closed++;
      }
      free(img);
      free(g);
    } else if (strcmp(argv[1], "close") == 0 && argc > 2 && strcmp(title, argv[2]) == 0) {
      xcb_client_message_event_t ev;
      memset(&ev, 0, sizeof ev);
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = kids[i];
      ev.type = protocols;
      ev.data.data32[0] = del;
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c, 0, kids[i], XCB_EVENT_MASK_NO_EVENT, (const char *)&ev);
      closed++;
    } else if (strcmp(argv[1], "key") == 0 && argc > 3 && strcmp(title, argv[2]) == 0) {
      /* Keycodes of the X server's default keymap. */
      uint8_t code = strcmp(argv[3], "Return") == 0 ? 36 : strcmp(argv[3], "Escape") == 0 ? 9 : 0;
      if (code == 0) return 2;
      for (int k = 0; k < 2; k++) {
        xcb_key_press_event_t ev;
        memset(&ev, 0, sizeof ev);
        ev.response_type = k == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        ev.detail = code;
        ev.time = XCB_CURRENT_TIME;
        ev.root = screen->root;
        ev.event = kids[i];
        ev.child = XCB_NONE;
        ev.same_screen = 1;
        xcb_send_event(c, 0, kids[i], k == 0 ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE, (const char *)&ev);
      }
      closed++;
    }
    free(title);
  }
  free(tree);
  xcb_flush(c);
  xcb_disconnect(c);
  if (strcmp(argv[1], "list") != 0 && closed == 0) return 1;  /* grab, close, key: no such window */
  return 0;
}
