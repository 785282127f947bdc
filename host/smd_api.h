#pragma once
// Symbols of the host framework are exported from libsmdhost; the plug-in is
// built with hidden visibility and must still see them as the host's own.
#define SMD_API __attribute__((visibility("default")))
