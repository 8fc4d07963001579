// The progress-bar library's five exports. One bar per process: a window
// whose row of blocks fills as the level rises, with a centred text line
// below it. The handle is the bar's window id, NULL when there is no window
// (no display, or it could not be created). Every export is safe without a
// bar and does nothing then.
#pragma once

#if defined(__GNUC__)
#define GAUGEBAR_EXPORT __attribute__((visibility("default")))
#else
#define GAUGEBAR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

GAUGEBAR_EXPORT void* CreateProgressBar(const char* title);
GAUGEBAR_EXPORT long DestroyProgressBar(void);
GAUGEBAR_EXPORT long SetProgressBarLevel(int percent);
GAUGEBAR_EXPORT void SetProgressBarText(const char* text);
GAUGEBAR_EXPORT void SetProgressNumBlocks(int blocks);

// The exports' types, for a client that looks them up by name.
typedef void* (*CreateProgressBar_fn)(const char*);
typedef long (*DestroyProgressBar_fn)(void);
typedef long (*SetProgressBarLevel_fn)(int);
typedef void (*SetProgressBarText_fn)(const char*);
typedef void (*SetProgressNumBlocks_fn)(int);

#ifdef __cplusplus
}
#endif
