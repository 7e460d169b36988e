#pragma once
// Every toolkit version check lives here.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "freshen needs WebKitGTK 2.40 or newer (webkit_web_view_evaluate_javascript)"
#endif

#if !GTK_CHECK_VERSION(3, 22, 0)
#error "freshen needs GTK 3.22 or newer"
#endif
