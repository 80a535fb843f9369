// The progress callback of the serial command libraries' entry points
// (cui.h), apart so that a caller's header can name it without declaring the
// entry points.
#ifndef LIBCUI_CUICALLBACK_H
#define LIBCUI_CUICALLBACK_H

extern "C" {

// Progress callback: kind 0 progress (percent 0..100, optional status text),
// kind 1 finished. The second text is always null. The result is ignored.
typedef int (*CUICallback)(char kind, int percent, const char* text, const char* text2);
}

#endif
