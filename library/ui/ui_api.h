/* The interface between the token library and its dialog plug-in (libr7kcsp11-ui.so).
 *
 * Plain C and plain data only: the library never sees a widget and the plug-in never sees a slot,
 * a token or an engine object. Texts are UTF-16 with explicit lengths. The library loads the
 * plug-in on the first prompt and asks it for the table below with r7k_ui_get_api(version).
 */
#ifndef R7K_UI_API_H
#define R7K_UI_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define R7K_UI_API_VERSION 1u
#define R7K_UI_ENTRY_NAME "r7k_ui_get_api"
#define R7K_UI_PLUGIN_FILE "libr7kcsp11-ui.so"

/* Room for one PIN or one message text, in UTF-16 units. */
#define R7K_UI_TEXT_CAP 261u

typedef uint16_t r7k_ui_char;

/* Results of the dialog calls. */
#define R7K_UI_OK 1             /* Login / OK / a change of PIN */
#define R7K_UI_CANCEL 2         /* Cancel, or the dialog ended without a verified PIN */
#define R7K_UI_UNAVAILABLE (-1) /* no display, a host whose Qt cannot serve, start time-out */

/* Settings the plug-in asks for. */
#define R7K_UI_SETTING_LANG_ID 1u
#define R7K_UI_SETTING_SOFT_KEYBOARD 2u
#define R7K_UI_SETTING_SECURE_DESKTOP 3u

/* Message box styles (the values of the window system the texts were written for). */
#define R7K_UI_MB_ICONWARNING 0x30u
#define R7K_UI_MB_ICONINFORMATION 0x40u
#define R7K_UI_MB_TOPMOST 0x40000u

typedef struct r7k_ui_host {
  uint32_t size; /* sizeof(r7k_ui_host) */
  void* context;
  /* The text of `id` in the user's language, `built_in` when there is none. Writes at most `cap`
   * units into `out` and returns the text's full length. */
  size_t (*get_string)(void* context, uint32_t id, const r7k_ui_char* built_in, size_t built_in_len, r7k_ui_char* out,
                       size_t cap);
  int32_t (*get_setting)(void* context, uint32_t which);
  /* One line for the library's log; never holds a PIN. */
  void (*log)(void* context, const char* line);
} r7k_ui_host;

/* A PIN in transit. Whoever receives one wipes it after use. */
typedef struct r7k_ui_secret {
  uint32_t length;
  r7k_ui_char text[R7K_UI_TEXT_CAP];
} r7k_ui_secret;

typedef struct r7k_ui_text {
  uint32_t length;
  r7k_ui_char text[R7K_UI_TEXT_CAP];
} r7k_ui_text;

/* The two roads of the PIN prompt. */
#define R7K_UI_ROAD_PLAIN 0u
#define R7K_UI_ROAD_SECURE 1u

typedef struct r7k_ui_pin_prompt {
  uint32_t size;    /* sizeof(r7k_ui_pin_prompt) */
  uint32_t road;    /* R7K_UI_ROAD_* */
  uint32_t min_len; /* the token's bounds (secure road: 8 and 12 until the token's read) */
  uint32_t max_len;
  uint32_t soft_keyboard;    /* the keyboard shows at start */
  uint32_t keyboard_allowed; /* 0: the keyboard check box is hidden (old systems) */
  uint32_t lang_id;
} r7k_ui_pin_prompt;

/* Plain road: the dialog stays up for the whole prompt and reports each Login and each change of
 * PIN as an event; the library answers it on the thread that asked for the prompt. */
#define R7K_UI_EVENT_LOGIN 1u
#define R7K_UI_EVENT_CHANGE 2u

typedef struct r7k_ui_event {
  uint32_t kind;
  r7k_ui_secret pin;     /* the PIN, or the old PIN of a change */
  r7k_ui_secret new_pin; /* a change only */
} r7k_ui_event;

typedef struct r7k_ui_verdict {
  uint32_t verified;      /* the PIN was accepted or changed */
  uint32_t end;           /* 0: the dialog stays up; else it ends with this result */
  uint32_t message_id;    /* 0: no message */
  uint32_t message_style; /* R7K_UI_MB_* */
  uint32_t focus_id;      /* 0: the dialog's own choice; else the control to focus afterwards */
  r7k_ui_text message;
  r7k_ui_text caption;
} r7k_ui_verdict;

typedef void (*r7k_ui_event_fn)(void* context, const r7k_ui_event* event, r7k_ui_verdict* verdict);

/* Secure road: one attempt, one dialog over the darkened backdrop. */
typedef struct r7k_ui_attempt {
  uint32_t size; /* sizeof(r7k_ui_attempt) */
  r7k_ui_pin_prompt prompt;
  r7k_ui_secret pin;     /* in: the PIN text so far; out: the PIN, or the old PIN of a change */
  r7k_ui_secret new_pin; /* out: the new PIN of a change */
  uint32_t change;       /* out: the user changed the PIN */
  uint32_t switched;     /* out: the backdrop showed */
} r7k_ui_attempt;

/* A row of the token selection. */
typedef struct r7k_ui_token_row {
  uint32_t slot_id;
  uint32_t label_len;
  r7k_ui_char label[33];
  uint32_t serial_len;
  r7k_ui_char serial[33];
} r7k_ui_token_row;

typedef struct r7k_ui_api {
  uint32_t version; /* R7K_UI_API_VERSION */
  uint32_t size;    /* sizeof(r7k_ui_api) */
  /* Once, before anything else. 1: the plug-in can serve this process; 0: it is unavailable. */
  int (*init)(const r7k_ui_host* host);
  /* Plain road. Returns R7K_UI_OK (the caller reads the last verdict's verified), R7K_UI_CANCEL or
   * R7K_UI_UNAVAILABLE. `on_event` runs on the calling thread. */
  int (*verify_pin)(const r7k_ui_pin_prompt* prompt, r7k_ui_event_fn on_event, void* context);
  /* Secure road, one attempt: R7K_UI_OK with the texts filled in, R7K_UI_CANCEL, R7K_UI_UNAVAILABLE. */
  int (*pin_attempt)(r7k_ui_attempt* attempt);
  /* A message box on the GUI thread (after the backdrop is gone). Returns the button pressed, or
   * R7K_UI_UNAVAILABLE. */
  int (*message_box)(const r7k_ui_char* text, size_t text_len, const r7k_ui_char* caption, size_t caption_len,
                     uint32_t style);
  /* Token selection: R7K_UI_OK with *slot_id (which may be 0), R7K_UI_CANCEL with *slot_id 0, or
   * R7K_UI_UNAVAILABLE. */
  int (*select_token)(const r7k_ui_token_row* rows, size_t count, uint32_t* slot_id);
} r7k_ui_api;

typedef const r7k_ui_api* (*r7k_ui_get_api_fn)(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif /* R7K_UI_API_H */
